// Device.StartEvents and its events: batches of exactly N on the Device's own thread, in order
// and continuous; gap, failure and end events; Stop and Dispose from inside a handler; a
// handler that throws.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;

namespace Halvik.Daq.Tests
{
    // What the handlers saw, in the order they ran.
    internal sealed class Recorder
    {
        public readonly object Gate = new object();
        public readonly List<string> Log = new List<string>();
        public readonly List<Sample[]> Batches = new List<Sample[]>();
        public readonly List<long> BatchIndexes = new List<long>();
        public readonly List<GapEventArgs> Gaps = new List<GapEventArgs>();
        public readonly List<DaqException> Failures = new List<DaqException>();
        public readonly List<EndEventArgs> Ends = new List<EndEventArgs>();
        public readonly HashSet<int> Threads = new HashSet<int>();

        public void Attach(Device dev)
        {
            dev.Samples += (s, e) => Note("batch", () => { Batches.Add(e.Samples); BatchIndexes.Add(e.Index); });
            dev.Gap += (s, e) => Note("gap", () => Gaps.Add(e));
            dev.Failed += (s, e) => Note("failure", () => Failures.Add(e.Error));
            dev.Ended += (s, e) => Note("end", () => Ends.Add(e));
        }

        private void Note(string what, Action record)
        {
            lock (Gate)
            {
                record();
                Log.Add(what);
                Threads.Add(Thread.CurrentThread.ManagedThreadId);
                Monitor.PulseAll(Gate);
            }
        }

        public void WaitFor(Func<bool> condition, string what)
        {
            var deadline = DateTime.UtcNow + Check.Patience;
            lock (Gate)
            {
                while (!condition())
                {
                    var left = deadline - DateTime.UtcNow;
                    if (left <= TimeSpan.Zero) throw new CheckFailed("waited " + Check.Patience.TotalSeconds + " s for " + what);
                    Monitor.Wait(Gate, left);
                }
            }
        }
    }

    // Holds the events thread in the `holdAt`-th batch until samples wait unread in the
    // library's buffer, then tares (which empties it): the next sample stored carries the gap
    // flag.
    internal sealed class GapMaker
    {
        private readonly ManualResetEventSlim held = new ManualResetEventSlim();
        private readonly ManualResetEventSlim released = new ManualResetEventSlim();
        private int batches;

        public void Attach(Device dev, int holdAt)
        {
            dev.Samples += (s, e) =>
            {
                if (Interlocked.Increment(ref batches) != holdAt) return;
                held.Set();
                released.Wait(Check.Patience);
            };
        }

        public void TareWhileHeld(Device dev)
        {
            Check.True(held.Wait(Check.Patience), "the events thread was held");
            Check.Eventually(() => dev.Stats.Buffered > 0, "samples waiting unread");
            try
            {
                dev.Tare();
            }
            finally
            {
                released.Set();
            }
        }
    }

    public static class EventTests
    {
        private static void WaitUntilEnded(Device dev)
        {
            Check.Eventually(() => !dev.EventsRunning, "the stream to end");
        }

        public static void TestBatchesOfExactlyNInOrderOnTheDevicesThread()
        {
            using (var dev = Device.OpenSimulator())
            {
                var r = new Recorder();
                r.Attach(dev);
                dev.StartEvents(480);
                Check.True(dev.EventsRunning, "events running");
                Check.True(dev.Info.Streaming, "StartEvents starts acquisition");
                r.WaitFor(() => r.Batches.Count >= 5, "5 batches");
                var refused = Check.Throws<DaqException>(() => dev.Read(new Sample[10], 0), "Read while events run");
                Check.Equal(Status.InvalidState, refused.Status, "Read while events run");
                Check.Throws<DaqException>(() => dev.StartEvents(10), "a second stream");
                dev.Stop();
                Check.True(!dev.EventsRunning, "events ended by Stop");
                lock (r.Gate)
                {
                    double step = 1.0 / dev.SampleRate;
                    var all = r.Batches.SelectMany(b => b).ToList();
                    Check.True(r.Batches.All(b => b.Length == 480), "batch sizes");
                    for (int i = 0; i < r.BatchIndexes.Count; i++) Check.Equal(480L * i, r.BatchIndexes[i], "index of batch " + i);
                    for (int i = 1; i < all.Count; i++)
                    {
                        Check.Near(step, all[i].TimeS - all[i - 1].TimeS, step * 1e-6, "step before sample " + i);
                        Check.Equal(0u, all[i].Flags & SampleFlags.Discontinuity, "gap flag");
                    }
                    Check.Equal(1, r.Ends.Count, "end events");
                    Check.Equal(EndReason.Stopped, r.Ends[0].Reason, "end reason");
                    Check.True(r.Ends[0].Unfinished.Length < 480, "the unfinished batch is not whole");
                    Check.Equal("end", r.Log.Last(), "the end comes last");
                    Check.Equal(1, r.Threads.Count, "one thread");
                    Check.True(!r.Threads.Contains(Thread.CurrentThread.ManagedThreadId), "not the caller's thread");
                    Check.Equal(0, r.Gaps.Count + r.Failures.Count, "gaps and failures");
                }
                Check.Throws<ArgumentOutOfRangeException>(() => dev.StartEvents(0), "every 0");
            }
        }

        // Stop() and Dispose() from inside a handler return, end the stream, raise no batch after.
        public static void TestStopOrDisposeFromInsideAHandler()
        {
            foreach (bool dispose in new[] { false, true })
            {
                var dev = Device.OpenSimulator();
                var r = new Recorder();
                r.Attach(dev);
                int calls = 0;
                dev.Samples += (s, e) =>
                {
                    if (++calls != 3) return;
                    if (dispose) dev.Dispose(); else dev.Stop();
                };
                dev.StartEvents(100);
                r.WaitFor(() => r.Ends.Count > 0, "the end");
                Check.Equal(3, calls, (dispose ? "Dispose" : "Stop") + ": batches");
                Check.Equal(EndReason.Stopped, r.Ends[0].Reason, "end reason");
                WaitUntilEnded(dev);
                if (dispose)
                {
                    Check.Throws<ObjectDisposedException>(() => { var unused = dev.Info; }, "after Dispose");
                }
                else
                {
                    Check.True(!dev.Info.Streaming, "stopped");
                    dev.Stop();
                    dev.Dispose();
                }
            }
        }

        public static void TestAHandlerThatThrowsStopsAndIsThrownByTheNextCall()
        {
            using (var dev = Device.OpenSimulator())
            {
                var r = new Recorder();
                r.Attach(dev);
                int calls = 0;
                EventHandler<SamplesEventArgs> thrower = (s, e) => { if (++calls == 2) throw new InvalidOperationException("boom"); };
                dev.Samples += thrower;
                dev.StartEvents(100);
                r.WaitFor(() => r.Ends.Count > 0, "the end");
                WaitUntilEnded(dev);
                Check.Equal(2, calls, "batches after the throw");
                Check.Equal(EndReason.HandlerError, r.Ends[0].Reason, "end reason");
                Check.True(dev.CallbackError != null && dev.CallbackError.InnerException is InvalidOperationException, "CallbackError");
                var e1 = Check.Throws<DaqException>(() => { var unused = dev.Info; }, "the next call");
                Check.True(e1.InnerException is InvalidOperationException && e1.InnerException.Message == "boom", "inner exception");
                Check.True(!dev.Info.Streaming, "acquisition stopped; thrown once");
                dev.Samples -= thrower;

                // The same from a Gap handler. What the first stream left is read first, so that
                // the restart loses nothing and the gap is the tare's.
                var buffer = new Sample[4096];
                while (dev.Stats.Buffered > 0) dev.Read(buffer, 0);
                var maker = new GapMaker();
                maker.Attach(dev, 1);
                dev.Gap += (s, e) => { throw new ArgumentException("gap boom"); };
                dev.StartEvents(100);
                Check.True(dev.CallbackError == null, "cleared by the new stream");
                maker.TareWhileHeld(dev);
                WaitUntilEnded(dev);
                var e2 = Check.Throws<DaqException>(() => dev.Stop(), "Stop after the gap handler threw");
                Check.True(e2.InnerException is ArgumentException, "inner exception of the gap handler");
                dev.Stop();
            }
        }

        public static void TestAGapIsRaisedBeforeItsBatch()
        {
            using (var dev = Device.OpenSimulator())
            {
                var r = new Recorder();
                r.Attach(dev);
                var maker = new GapMaker();
                maker.Attach(dev, 2);
                dev.StartEvents(240);
                maker.TareWhileHeld(dev);
                r.WaitFor(() => r.Gaps.Count > 0 && r.Batches.Count > r.Gaps[0].Index / 240, "the gap and its batch");
                dev.Stop();
                lock (r.Gate)
                {
                    var gap = r.Gaps[0];
                    Check.True(gap.Lost == null, "no count: the buffer did not overflow");
                    int batch = (int)(gap.Index / 240);
                    Sample flagged = r.Batches[batch][gap.Index % 240];
                    Check.True((flagged.Flags & SampleFlags.Discontinuity) != 0, "the sample at the gap's index is flagged");
                    Check.Equal(gap.TimeS, flagged.TimeS, "the gap's time");
                    Check.Equal(batch, r.Log.TakeWhile(w => w != "gap").Count(w => w == "batch"), "batches before the gap");
                }
            }
        }

        // A handler slower than the stream makes the library's buffer overflow; the loss comes
        // as a gap with its count, never silently.
        public static void TestASlowHandlerShowsAsAGapWithTheCountLost()
        {
            // The emulated instrument at 38400 Hz fills the library's buffer (131072) in under 4 s.
            using (var emu = new Emulator("--rate 38400"))
            using (var dev = Device.Open(emu.Port))
            {
                var r = new Recorder();
                bool waited = false;
                dev.Samples += (s, e) =>
                {
                    if (waited) return;
                    waited = true;
                    // Hold the thread until the library has dropped samples (its buffer holds 131072).
                    var give_up = DateTime.UtcNow + TimeSpan.FromSeconds(60);
                    while (dev.Stats.SamplesDropped == 0 && DateTime.UtcNow < give_up) Thread.Sleep(5);
                };
                r.Attach(dev);
                dev.StartEvents(1000);
                r.WaitFor(() => r.Gaps.Count > 0, "a gap");
                dev.Stop();
                Stats stats = dev.Stats;
                lock (r.Gate)
                {
                    var gap = r.Gaps[0];
                    Check.True(gap.Lost.HasValue && gap.Lost.Value >= 1, "a count");
                    Check.True((ulong)gap.Lost.Value <= stats.SamplesDropped, "no more than dropped");
                    Check.True(gap.Index >= 1000, "after the first batch");
                }
            }
        }

        // The instrument goes away: the Failed event carries status, text and meaning; then End.
        public static void TestTheInstrumentGoingAwayRaisesFailed()
        {
            using (var emu = new Emulator("--rate 4800"))
            using (var dev = Device.Open(emu.Port))
            {
                var r = new Recorder();
                r.Attach(dev);
                dev.StartEvents(480);
                r.WaitFor(() => r.Batches.Count >= 2, "2 batches");
                emu.Fault("disappear");
                r.WaitFor(() => r.Ends.Count > 0, "the end");
                lock (r.Gate)
                {
                    Check.Equal(1, r.Failures.Count, "failures");
                    var failure = r.Failures[0];
                    Check.True(failure.Status != Status.Ok && failure.Message.Length > 0, "status and text");
                    Check.True(failure.Meaning.Length > 0, "meaning");
                    Check.Equal(Meanings.Describe(failure.Message, failure.Status), failure.Meaning, "meaning of the text");
                    Check.Equal(EndReason.Failed, r.Ends[0].Reason, "end reason");
                    Check.Equal("failure", r.Log[r.Log.Count - 2], "failure before the end");
                }
            }
        }

        // At 38400 Hz from the emulated instrument every sample reaches the handlers once.
        public static void TestEverySampleOnceAt38400HzFromTheEmulator()
        {
            double seconds = DeviceTests.StreamSeconds();
            using (var emu = new Emulator("--rate 38400 --noise 0 --sine 400:50"))
            using (var dev = Device.Open(emu.Port))
            {
                var r = new Recorder();
                r.Attach(dev);
                int batches = (int)Math.Ceiling(seconds * 10);
                dev.StartEvents(3840);
                r.WaitFor(() => r.Batches.Count >= batches, batches + " batches");
                dev.Stop();
                Stats stats = dev.Stats;
                lock (r.Gate)
                {
                    var raw = new List<int>();
                    double last = -1;
                    foreach (var s in r.Batches.SelectMany(b => b))
                    {
                        Check.True(s.TimeS > last, "times increasing");
                        Check.Equal(0u, s.Flags, "flags");
                        last = s.TimeS;
                        raw.Add(s.Raw);
                    }
                    Console.WriteLine("  events at 38400 Hz: {0} samples in {1} batches, {2} dropped", raw.Count, r.Batches.Count,
                                      stats.SamplesDropped);
                    Check.Equal(0, r.Gaps.Count + r.Failures.Count, "gaps and failures");
                    Check.Equal(0ul, stats.SamplesDropped, "dropped");
                    Check.Equal((ulong)(raw.Count + r.Ends[0].Unfinished.Length) + stats.Buffered, stats.SamplesReceived,
                                "received = raised + unfinished + buffered");
                    Check.Equal(0, DeviceTests.SineBreaks(raw, 50, 38400), "breaks in the sine");
                }
            }
        }
    }
}
