using System;

namespace Halvik.Daq
{
    // A batch of exactly the number of samples StartEvents asked for.
    public sealed class SamplesEventArgs : EventArgs
    {
        internal SamplesEventArgs(Sample[] samples, long index) { Samples = samples; Index = index; }
        public Sample[] Samples { get; private set; }  // the handler may keep it
        public long Index { get; private set; }        // samples of the stream before the first one
    }

    // A sample carried SampleFlags.Discontinuity: samples were lost just before it.
    public sealed class GapEventArgs : EventArgs
    {
        internal GapEventArgs(long index, double timeS, long? lost) { Index = index; TimeS = timeS; Lost = lost; }
        public long Index { get; private set; }   // samples of the stream read before the flagged one
        public double TimeS { get; private set; } // the flagged sample's time
        public long? Lost { get; private set; }   // how many, when the session's dropped count grew
    }

    // A read failed (the instrument went away, ...); the stream ends after this event.
    public sealed class FailureEventArgs : EventArgs
    {
        internal FailureEventArgs(DaqException error) { Error = error; }
        public DaqException Error { get; private set; }  // Status, Message (the library's text), Meaning
    }

    public enum EndReason
    {
        Stopped,       // Stop() or Dispose()
        Failed,        // a read failed; the Failed event came first
        HandlerError,  // a handler threw; see Device.CallbackError
    }

    // The stream ended; raised once, last.
    public sealed class EndEventArgs : EventArgs
    {
        internal EndEventArgs(EndReason reason, Sample[] unfinished) { Reason = reason; Unfinished = unfinished; }
        public EndReason Reason { get; private set; }
        // Samples read for a batch that was never raised: fewer than a batch, except after a
        // handler threw.
        public Sample[] Unfinished { get; private set; }
    }
}
