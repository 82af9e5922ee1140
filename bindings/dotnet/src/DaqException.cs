using System;

namespace Halvik.Daq
{
    // A failure of the library: its status, its own text (Message; Chinese for the
    // instrument's messages) and the English meaning of that text from docs/messages.md.
    // An exception thrown by an event handler comes back as a DaqException whose
    // InnerException is the handler's own.
    public sealed class DaqException : Exception
    {
        public DaqException(Status status, string message) : base(message)
        {
            Status = status;
            Meaning = Meanings.Describe(message, status);
        }

        internal DaqException(Exception handlerError)
            : base("An event handler threw " + handlerError.GetType().FullName + ": " + handlerError.Message, handlerError)
        {
            Status = Status.Unknown;
            Meaning = "An event handler of the device threw the inner exception; acquisition was stopped.";
        }

        public Status Status { get; private set; }

        // The English meaning, as docs/messages.md gives it ("" when the page has none).
        public string Meaning { get; private set; }
    }
}
