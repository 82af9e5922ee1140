using System;
using System.Collections.Generic;
using System.Threading;

namespace Halvik.Daq
{
    // One session: an instrument or the built-in simulator. Dispose ends it; Dispose on one
    // thread while another waits in Read ends that read at once (it returns what was left, or
    // throws ObjectDisposedException), and closes the session once it has returned. Calls after
    // Dispose throw ObjectDisposedException. Failures throw DaqException.
    public sealed class Device : IDisposable
    {
        // Wait of one read on the events thread: a stop wakes the read at once anyway; this
        // bounds how long a stop from inside a handler takes to be seen.
        private const uint EventReadTimeoutMs = 100;

        private readonly SessionHandle handle;
        private readonly object gate = new object();
        private Thread worker;                // guarded by gate
        private bool workerRunning;           // guarded by gate
        private volatile bool stopRequested;
        private volatile bool disposed;       // Dispose has begun
        private DaqException callbackError;   // guarded by gate
        private bool rethrowPending;          // guarded by gate

        private Device(SessionHandle handle) { this.handle = handle; }

        /* Library ------------------------------------------------------------ */

        public static string SdkVersion { get { return Native.Text(Native.halvik_daq_sdk_version()); } }
        public static uint AbiVersion { get { return Native.halvik_daq_abi_version(); } }

        // Symbol of a unit code of the units catalogue: 4 -> "N"; "" for a code without a unit.
        public static string UnitSymbol(byte unitCode) { return Native.Text(Native.halvik_daq_unit_symbol(unitCode)); }

        // The converter's table of nominal rates in hertz (a session's own: SupportedRates).
        public static double[] ConverterRates
        {
            get
            {
                var rates = new double[15];
                uint count;
                Native.Check(Native.halvik_daq_supported_rates(rates, (uint)rates.Length, out count));
                Array.Resize(ref rates, (int)Math.Min(count, (uint)rates.Length));
                return rates;
            }
        }

        // The instruments attached to USB.
        public static IList<DeviceEntry> List()
        {
            uint count;
            Native.Check(Native.halvik_daq_discover(null, 0, out count));
            byte[] entries = new byte[0];
            // An instrument plugged in between the two calls makes the list longer: ask again.
            while (count * Layout.DeviceEntrySize > entries.Length)
            {
                entries = new byte[count * Layout.DeviceEntrySize];
                Native.Check(Native.halvik_daq_discover(entries, count, out count));
            }
            var list = new List<DeviceEntry>();
            for (int i = 0; i < count && (i + 1) * Layout.DeviceEntrySize <= entries.Length; i++)
            {
                int at = i * Layout.DeviceEntrySize;
                list.Add(new DeviceEntry
                {
                    Port = Layout.Text(entries, at + Layout.EntryPort, Layout.PortSize),
                    UsbSerial = Layout.Text(entries, at + Layout.EntryUsbSerial, Layout.UsbSerialSize),
                });
            }
            return list;
        }

        /* Opening and closing ------------------------------------------------ */

        // Opens an instrument by port name ("COM3", "/dev/ttyACM0") or USB serial; null or "":
        // the first instrument found (Status.NotFound when there is none).
        public static Device Open(string portOrSerial = null)
        {
            SessionHandle h;
            int status = Native.halvik_daq_open(string.IsNullOrEmpty(portOrSerial) ? null : Native.Utf8z(portOrSerial), out h);
            if (status != 0)
            {
                var error = new DaqException((Status)status, Native.LastError());
                h.Dispose();
                throw error;
            }
            return new Device(h);
        }

        // Opens a session on the built-in simulated instrument.
        public static Device OpenSimulator()
        {
            SessionHandle h;
            int status = Native.halvik_daq_open_simulator(out h);
            if (status != 0)
            {
                var error = new DaqException((Status)status, Native.LastError());
                h.Dispose();
                throw error;
            }
            return new Device(h);
        }

        // Stops the events thread and acquisition and closes the session. Safe from inside an
        // event handler, and while another thread waits in a read. Never throws.
        public void Dispose()
        {
            if (handle.IsClosed) return;
            disposed = true;
            Thread other = TakeWorkerForStop();
            try
            {
                Native.halvik_daq_stop(handle);  // ends waiting reads on every thread
            }
            catch (ObjectDisposedException)
            {
            }
            if (other != null) other.Join();
            handle.Dispose();  // closes once the calls in progress have returned
        }

        /* Configuration ------------------------------------------------------ */

        public double SampleRate
        {
            get
            {
                RethrowCallbackError();
                double rate;
                CheckCall(Native.halvik_daq_get_sample_rate(handle, out rate));
                return rate;
            }
            set
            {
                RethrowCallbackError();
                CheckCall(Native.halvik_daq_set_sample_rate(handle, value));
            }
        }

        public double[] SupportedRates
        {
            get
            {
                RethrowCallbackError();
                uint count;
                CheckCall(Native.halvik_daq_get_supported_rates(handle, null, 0, out count));
                var rates = new double[count];
                if (count > 0) CheckCall(Native.halvik_daq_get_supported_rates(handle, rates, count, out count));
                return rates;
            }
        }

        public SensorConfig Sensor
        {
            get
            {
                RethrowCallbackError();
                var b = new byte[Layout.SensorConfigSize];
                CheckCall(Native.halvik_daq_get_sensor(handle, b));
                return new SensorConfig
                {
                    Configured = b[Layout.SensorConfigured] != 0,
                    UnitCode = b[Layout.SensorUnitCode],
                    SensorType = b[Layout.SensorType],
                    SerialNumber = Layout.U32(b, Layout.SensorSerialNumber),
                    Sensitivity = Layout.F64(b, Layout.SensorSensitivity),
                    Range = Layout.F64(b, Layout.SensorRange),
                };
            }
            set
            {
                RethrowCallbackError();
                var b = new byte[Layout.SensorConfigSize];
                b[Layout.SensorConfigured] = (byte)(value.Configured ? 1 : 0);
                b[Layout.SensorUnitCode] = value.UnitCode;
                b[Layout.SensorType] = value.SensorType;
                Layout.PutU32(b, Layout.SensorSerialNumber, value.SerialNumber);
                Layout.PutF64(b, Layout.SensorSensitivity, value.Sensitivity);
                Layout.PutF64(b, Layout.SensorRange, value.Range);
                CheckCall(Native.halvik_daq_set_sensor(handle, b));
            }
        }

        // Reading gives the scaling in force (never Auto).
        public ScalingMode ScalingMode
        {
            get
            {
                RethrowCallbackError();
                int mode;
                CheckCall(Native.halvik_daq_get_scaling_mode(handle, out mode));
                return (ScalingMode)mode;
            }
            set
            {
                RethrowCallbackError();
                CheckCall(Native.halvik_daq_set_scaling_mode(handle, (int)value));
            }
        }

        public bool ExcitationPreheat
        {
            get
            {
                RethrowCallbackError();
                int enabled;
                CheckCall(Native.halvik_daq_get_excitation_preheat(handle, out enabled));
                return enabled != 0;
            }
            set
            {
                RethrowCallbackError();
                CheckCall(Native.halvik_daq_set_excitation_preheat(handle, value ? 1 : 0));
            }
        }

        public DeviceInfo Info
        {
            get
            {
                RethrowCallbackError();
                var b = new byte[Layout.DeviceInfoSize];
                CheckCall(Native.halvik_daq_get_info(handle, b));
                return new DeviceInfo
                {
                    Resource = Layout.Text(b, Layout.InfoResource, 128),
                    Model = Layout.Text(b, Layout.InfoModel, 32),
                    Vendor = Layout.Text(b, Layout.InfoVendor, 32),
                    Serial = Layout.Text(b, Layout.InfoSerial, 32),
                    Unit = Layout.Text(b, Layout.InfoUnit, 16),
                    Firmware = new Version(b[Layout.InfoFirmwareMajor], b[Layout.InfoFirmwareMinor], b[Layout.InfoFirmwarePatch]),
                    Simulated = b[Layout.InfoSimulated] != 0,
                    Streaming = b[Layout.InfoStreaming] != 0,
                    TedsPresent = b[Layout.InfoTedsPresent] != 0,
                    PortableCalibrationStored = b[Layout.InfoPortableCalibrationStored] != 0,
                    ExcitationPreheatSupported = b[Layout.InfoExcitationPreheatSupported] != 0,
                    ExcitationPreheatEnabled = b[Layout.InfoExcitationPreheatEnabled] != 0,
                    ActiveScaling = (ScalingMode)b[Layout.InfoActiveScaling],
                    Gain = Layout.U16(b, Layout.InfoGain),
                    SampleRateHz = Layout.F64(b, Layout.InfoSampleRateHz),
                    TareOffset = Layout.F64(b, Layout.InfoTareOffset),
                };
            }
        }

        public Stats Stats
        {
            get
            {
                RethrowCallbackError();
                return ReadStats();
            }
        }

        /* TEDS --------------------------------------------------------------- */

        // Refused while acquisition runs. A missing TEDS is reported in the record (Valid false).
        public TedsInfo ReadTeds()
        {
            RethrowCallbackError();
            var b = new byte[Layout.TedsInfoSize];
            CheckCall(Native.halvik_daq_read_teds(handle, b));
            return new TedsInfo
            {
                Valid = b[Layout.TedsValid] != 0,
                Result = b[Layout.TedsResult],
                TemplateId = b[Layout.TedsTemplateId],
                UnitCode = b[Layout.TedsUnitCode],
                BridgeType = b[Layout.TedsBridgeType],
                ManufacturerId = Layout.U16(b, Layout.TedsManufacturerId),
                ModelNumber = Layout.U16(b, Layout.TedsModelNumber),
                SerialNumber = Layout.U32(b, Layout.TedsSerialNumber),
                Range = Layout.F64(b, Layout.TedsRange),
                Sensitivity = Layout.F64(b, Layout.TedsSensitivity),
                Impedance = Layout.F64(b, Layout.TedsImpedance),
                ExcitationNominal = Layout.F64(b, Layout.TedsExcitationNominal),
                UnitSymbol = Layout.Text(b, Layout.TedsUnitSymbol, 16),
                CalibrationDate = Layout.Text(b, Layout.TedsCalibrationDate, 16),
                Manufacturer = Layout.Text(b, Layout.TedsManufacturer, 48),
                Model = Layout.Text(b, Layout.TedsModel, 48),
            };
        }

        // Uses the TEDS nameplate for this session and switches to nameplate scaling.
        public void ApplyTeds()
        {
            RethrowCallbackError();
            CheckCall(Native.halvik_daq_apply_teds(handle));
        }

        /* Acquisition -------------------------------------------------------- */

        public void Start()
        {
            RethrowCallbackError();
            CheckCall(Native.halvik_daq_start(handle));
        }

        // Stops acquisition and the events thread (joined, unless called from one of its
        // handlers). Buffered samples stay readable. Then throws a handler's exception not yet
        // thrown.
        public void Stop()
        {
            Thread other = TakeWorkerForStop();
            int status = Native.halvik_daq_stop(handle);
            string text = status == 0 ? "" : Native.LastError();
            if (other != null) other.Join();
            if (status != 0) throw new DaqException((Status)status, text);
            RethrowCallbackError();
        }

        /* Reading ------------------------------------------------------------ */

        // Moves up to buffer.Length of the oldest buffered samples into buffer, waiting up to
        // timeoutMs for the first one; returns how many (0 when the wait ran out). Each sample is
        // read once.
        public int Read(Sample[] buffer, int timeoutMs)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            return Read(buffer, 0, buffer.Length, timeoutMs);
        }

        public int Read(Sample[] buffer, int offset, int count, int timeoutMs)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            if (offset < 0 || count < 0 || offset > buffer.Length - count) throw new ArgumentOutOfRangeException("count");
            RefuseWhileStreaming();
            if (count == 0) return 0;
            uint n;
            CheckCall(Native.halvik_daq_read(handle, ref buffer[offset], (uint)count, out n, Timeout(timeoutMs)));
            return (int)n;
        }

#if HALVIK_DAQ_SPAN || NETCOREAPP2_1_OR_GREATER || NETSTANDARD2_1_OR_GREATER
        public int Read(Span<Sample> buffer, int timeoutMs)
        {
            RefuseWhileStreaming();
            if (buffer.Length == 0) return 0;
            uint n;
            CheckCall(Native.halvik_daq_read(handle, ref System.Runtime.InteropServices.MemoryMarshal.GetReference(buffer),
                                                (uint)buffer.Length, out n, Timeout(timeoutMs)));
            return (int)n;
        }
#endif

        // As Read, scattering the fields into parallel arrays of at least `count` elements; a
        // null array is not written (the samples are consumed all the same).
        public int ReadArrays(double[] timesS, double[] values, int[] raw, uint[] flags, int count, int timeoutMs)
        {
            if (count < 0 || (timesS != null && timesS.Length < count) || (values != null && values.Length < count) ||
                (raw != null && raw.Length < count) || (flags != null && flags.Length < count))
            {
                throw new ArgumentOutOfRangeException("count");
            }
            RefuseWhileStreaming();
            uint n;
            CheckCall(Native.halvik_daq_read_arrays(handle, timesS, values, raw, flags, (uint)count, out n, Timeout(timeoutMs)));
            return (int)n;
        }

        // The newest sample; older buffered ones are discarded. DaqException with
        // Status.Timeout when none arrives in time.
        public Sample ReadLatest(int timeoutMs)
        {
            RefuseWhileStreaming();
            Sample sample;
            CheckCall(Native.halvik_daq_read_latest(handle, out sample, Timeout(timeoutMs)));
            return sample;
        }

        /* Tare --------------------------------------------------------------- */

        // Zeroes the reading with the newest valid value (averagingSeconds 0) or the mean of the
        // valid values over min(averagingSeconds, 10 s); returns the offset. Needs acquisition.
        public double Tare(double averagingSeconds = 0.0)
        {
            RethrowCallbackError();
            double offset;
            CheckCall(Native.halvik_daq_tare(handle, averagingSeconds, out offset));
            return offset;
        }

        // Sets the offset; samples still buffered are re-based to it.
        public void SetTareOffset(double offset)
        {
            RethrowCallbackError();
            CheckCall(Native.halvik_daq_set_tare_offset(handle, offset));
        }

        public void ClearTare()
        {
            RethrowCallbackError();
            CheckCall(Native.halvik_daq_clear_tare(handle));
        }

        /* Events ------------------------------------------------------------- */

        // Raised with every `every` samples (StartEvents), in order: none skipped, repeated or
        // reordered across batches. All events are raised on one thread the Device owns, never
        // the library's own reader thread and never the caller's: marshal to a UI thread
        // yourself (Control.BeginInvoke, Dispatcher.BeginInvoke). A slow handler makes the
        // library's buffer overflow, which shows as a Gap event (and SampleFlags.Discontinuity),
        // never as silent loss.
        public event EventHandler<SamplesEventArgs> Samples;
        // Raised before the batch that holds the flagged sample.
        public event EventHandler<GapEventArgs> Gap;
        // A read failed; the stream then ends.
        public event EventHandler<FailureEventArgs> Failed;
        // Raised once when the stream ends, for any reason.
        public event EventHandler<EndEventArgs> Ended;

        // Starts acquisition when it is not running, and the events thread. Stop() or Dispose()
        // end it, also from inside a handler. A handler that throws stops acquisition and ends
        // the stream; the next call on the Device (not Dispose) throws a DaqException whose
        // InnerException is the handler's exception, which CallbackError keeps. While the
        // stream runs, Read, ReadArrays and ReadLatest are refused.
        public void StartEvents(int every)
        {
            RethrowCallbackError();
            if (every < 1) throw new ArgumentOutOfRangeException("every", "every must be at least 1");
            Thread previous;
            lock (gate)
            {
                if (workerRunning) throw new DaqException(Status.InvalidState, "Events already run on this device; call Stop() first");
                previous = worker;
                worker = null;
            }
            // A stream that ended by itself is finished or about to be; its own Ended handler
            // cannot join its thread.
            if (previous != null && previous != Thread.CurrentThread) previous.Join();
            CheckCall(Native.halvik_daq_start(handle));
            Stats stats = ReadStats();
            lock (gate)
            {
                stopRequested = false;
                callbackError = null;
                rethrowPending = false;
                worker = new Thread(() => RunEvents(every, (long)stats.SamplesDropped));
                worker.IsBackground = true;
                worker.Name = "Halvik.Daq events";
                workerRunning = true;
                worker.Start();
            }
        }

        // True from StartEvents until the stream has ended (its Ended handlers returned).
        public bool EventsRunning
        {
            get { lock (gate) return workerRunning; }
        }

        // What a handler of the last stream threw (InnerException), or null.
        public DaqException CallbackError
        {
            get { lock (gate) return callbackError; }
        }

        private void RunEvents(int every, long dropped)
        {
            var batch = new Sample[every];
            int pending = 0;  // samples in batch[0, pending) not yet raised
            long taken = 0;   // samples read by this stream
            EndReason reason = EndReason.Stopped;
            bool running = true;
            try
            {
                while (running && !stopRequested)
                {
                    uint n;
                    int status = Native.halvik_daq_read(handle, ref batch[pending], (uint)(every - pending), out n, EventReadTimeoutMs);
                    if (status != 0)
                    {
                        if (stopRequested) break;  // the read ended because of a stop
                        var failure = new DaqException((Status)status, Native.LastError());
                        Raise(Failed, new FailureEventArgs(failure));
                        reason = EndReason.Failed;
                        break;
                    }
                    if (n == 0) continue;

                    // Gaps: the dropped count is read once, before any handler of this read runs.
                    var gaps = new List<GapEventArgs>();
                    for (int i = pending; i < pending + (int)n; i++)
                    {
                        if ((batch[i].Flags & SampleFlags.Discontinuity) == 0) continue;
                        long? lost = null;
                        var stats = new byte[Layout.StatsSize];
                        if (gaps.Count == 0 && Native.halvik_daq_get_stats(handle, stats) == 0)
                        {
                            long now = (long)Layout.U64(stats, Layout.StatsDropped);
                            if (now > dropped)
                            {
                                lost = now - dropped;
                                dropped = now;
                            }
                        }
                        gaps.Add(new GapEventArgs(taken + (i - pending), batch[i].TimeS, lost));
                    }
                    pending += (int)n;
                    taken += n;
                    foreach (var gap in gaps)
                    {
                        if (stopRequested) break;
                        if (!Raise(Gap, gap))
                        {
                            running = false;
                            reason = EndReason.HandlerError;
                            break;
                        }
                    }
                    // A batch completed by this read is raised even when a stop came meanwhile;
                    // not after a handler threw.
                    if (running && pending == every)
                    {
                        var full = batch;
                        batch = new Sample[every];
                        pending = 0;
                        if (!Raise(Samples, new SamplesEventArgs(full, taken - every)))
                        {
                            running = false;
                            reason = EndReason.HandlerError;
                        }
                    }
                }
            }
            catch (ObjectDisposedException)
            {
                // Disposed from a handler: the stream ends as stopped.
            }
            catch (Exception e)
            {
                // Nothing else is expected here; an exception must not end the process from this
                // thread, so it ends the stream as a failure.
                reason = EndReason.Failed;
                Raise(Failed, new FailureEventArgs(e as DaqException ?? new DaqException(Status.Unknown, e.Message)));
            }
            var unfinished = new Sample[pending];
            Array.Copy(batch, unfinished, pending);
            Raise(Ended, new EndEventArgs(reason, unfinished));
            lock (gate) workerRunning = false;
        }

        // Raises an event; false when a handler threw (the exception is kept, acquisition stopped).
        private bool Raise<T>(EventHandler<T> handlers, T args) where T : EventArgs
        {
            if (handlers == null) return true;
            try
            {
                handlers(this, args);
                return true;
            }
            catch (Exception e)
            {
                bool stopNow;
                lock (gate)
                {
                    if (callbackError == null) callbackError = new DaqException(e);
                    rethrowPending = true;
                    stopNow = !stopRequested;
                    stopRequested = true;
                }
                // Unless a Stop or Dispose did it already.
                if (stopNow && !handle.IsClosed)
                {
                    try
                    {
                        Native.halvik_daq_stop(handle);
                    }
                    catch (ObjectDisposedException)
                    {
                    }
                }
                return false;
            }
        }

        /* Helpers ------------------------------------------------------------ */

        private Stats ReadStats()
        {
            var b = new byte[Layout.StatsSize];
            CheckCall(Native.halvik_daq_get_stats(handle, b));
            return new Stats
            {
                SamplesReceived = Layout.U64(b, Layout.StatsReceived),
                SamplesDropped = Layout.U64(b, Layout.StatsDropped),
                SamplesInvalid = Layout.U64(b, Layout.StatsInvalid),
                Buffered = Layout.U32(b, Layout.StatsBuffered),
                BufferCapacity = Layout.U32(b, Layout.StatsCapacity),
            };
        }

        // Asks the events thread to stop; returns it when the caller must join it (not itself).
        private Thread TakeWorkerForStop()
        {
            lock (gate)
            {
                stopRequested = true;
                if (worker == null || worker == Thread.CurrentThread) return null;
                Thread other = worker;
                worker = null;
                return other;
            }
        }

        private bool OnWorker()
        {
            return workerRunning && worker == Thread.CurrentThread;
        }

        // Throws, once, what a handler threw, except on the events thread itself.
        private void RethrowCallbackError()
        {
            DaqException error;
            lock (gate)
            {
                if (!rethrowPending || OnWorker()) return;
                rethrowPending = false;
                error = callbackError;
            }
            if (error != null) throw error;
        }

        // Samples go either to the events or to read calls, never split between them.
        private void RefuseWhileStreaming()
        {
            RethrowCallbackError();
            lock (gate)
            {
                if (workerRunning) throw new DaqException(Status.InvalidState, "Samples go to the Samples event; call Stop() first");
            }
        }

        // Throws for a failed call: ObjectDisposedException when it failed because Dispose on
        // another thread stopped the session under it, else DaqException.
        private void CheckCall(int status)
        {
            if (status == 0) return;
            if (disposed && status == (int)Status.InvalidState) throw new ObjectDisposedException("Halvik.Daq.Device");
            Native.Check(status);
        }

        private static uint Timeout(int timeoutMs) { return timeoutMs <= 0 ? 0u : (uint)timeoutMs; }
    }
}
