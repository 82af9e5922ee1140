// Halvik.Daq.Device against the built-in simulator and the vx3600-emu program.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;

namespace Halvik.Daq.Tests
{
    public static class DeviceTests
    {
        // Reads exactly `count` samples, failing when they stop coming.
        internal static List<Sample> ReadExactly(Device dev, int count)
        {
            var all = new List<Sample>();
            var buffer = new Sample[Math.Max(count, 1)];
            var give_up = DateTime.UtcNow + Check.Patience;
            while (all.Count < count && DateTime.UtcNow < give_up)
            {
                int n = dev.Read(buffer, 0, count - all.Count, 1000);
                all.AddRange(buffer.Take(n));
            }
            Check.Equal(count, all.Count, "samples read");
            return all;
        }

        // The header's sizes and offsets, as the C compiler sees them (the suite writes them).
        private static Dictionary<string, int> HeaderLayout()
        {
            string file = Environment.GetEnvironmentVariable("HALVIK_LAYOUT_FILE");
            if (string.IsNullOrEmpty(file)) throw new Skipped("HALVIK_LAYOUT_FILE is not set");
            return File.ReadAllLines(file).Select(l => l.Split(' '))
                .ToDictionary(f => f[0] + "." + f[1], f => int.Parse(f[2]));
        }

        public static void TestSampleIsLaidOutAsTheHeadersRecord()
        {
            var header = HeaderLayout();
            Check.Equal(header["HalvikDaqSample.sizeof"], Marshal.SizeOf(typeof(Sample)), "size of Sample");
            foreach (var field in new[] { "TimeS:time_s", "Value:value", "Raw:raw", "Flags:flags" })
            {
                string[] names = field.Split(':');
                Check.Equal(header["HalvikDaqSample." + names[1]], (int)Marshal.OffsetOf(typeof(Sample), names[0]), "offset of " + names[0]);
            }
            foreach (var field in Layout.Fields)
            {
                Check.Equal(header[field[0] + "." + field[1]], int.Parse(field[2]), field[0] + "." + field[1]);
            }
        }

        public static void TestSimulatorIdentityRatesAndSettings()
        {
            using (var dev = Device.OpenSimulator())
            {
                DeviceInfo info = dev.Info;
                Check.Equal("simulator://vx3600", info.Resource, "resource");
                Check.True(info.Simulated, "simulated");
                Check.True(!info.Streaming, "not streaming before Start");
                Check.Equal("N", info.Unit, "unit");
                double[] rates = dev.SupportedRates;
                Check.True(rates.Length > 0 && rates.SequenceEqual(rates.OrderBy(r => r)), "rates ascending");
                Check.Equal(15, Device.ConverterRates.Length, "converter rates");
                dev.SampleRate = rates[0];
                Check.Equal(rates[0], dev.SampleRate, "rate set");
                Check.Equal(rates[0], dev.Info.SampleRateHz, "rate in the information");
                dev.ScalingMode = ScalingMode.Raw;
                Check.Equal(ScalingMode.Raw, dev.ScalingMode, "scaling");
                Check.Equal(ScalingMode.Raw, dev.Info.ActiveScaling, "active scaling");
                var sensor = dev.Sensor;
                sensor.UnitCode = 4;
                sensor.Sensitivity = 2.5;
                sensor.Range = 500;
                sensor.SerialNumber = 1234;
                sensor.Configured = true;
                dev.Sensor = sensor;
                Check.Equal(2.5, dev.Sensor.Sensitivity, "sensitivity");
                Check.Equal(500.0, dev.Sensor.Range, "range");
                Check.Equal(1234u, dev.Sensor.SerialNumber, "sensor serial");
                Check.Equal("N", Device.UnitSymbol(4), "unit symbol");
                Check.Equal(1u, Device.AbiVersion, "ABI version");
                Check.True(Device.SdkVersion.Split('.').Length == 3, "SDK version " + Device.SdkVersion);
                dev.ExcitationPreheat = true;  // the simulator accepts it
            }
        }

        // Each refusal throws DaqException with the library's status, exact text and meaning.
        public static void TestFailuresCarryStatusTextAndMeaning()
        {
            var cases = new[]
            {
                Tuple.Create("a rate the session lacks", (Action<Device>)(d => d.SampleRate = 1234), Status.InvalidArgument,
                             "Unsupported sample rate for this session; query halvik_daq_get_supported_rates(handle, ...)"),
                Tuple.Create("reading before Start", (Action<Device>)(d => d.Read(new Sample[4], 0)), Status.InvalidState,
                             "Acquisition is not running; call halvik_daq_start() first"),
                Tuple.Create("an offset that is not finite", (Action<Device>)(d => d.SetTareOffset(double.PositiveInfinity)),
                             Status.InvalidArgument, "Tare offset must be finite"),
                Tuple.Create("TEDS on the simulator", (Action<Device>)(d => d.ApplyTeds()), Status.Unsupported,
                             "TEDS is not available on this session"),
                Tuple.Create("a scaling mode outside the four", (Action<Device>)(d => d.ScalingMode = (ScalingMode)9),
                             Status.InvalidArgument, (string)null),
            };
            foreach (var c in cases)
            {
                using (var dev = Device.OpenSimulator())
                {
                    var e = Check.Throws<DaqException>(() => c.Item2(dev), c.Item1);
                    Check.Equal(c.Item3, e.Status, c.Item1 + ": status");
                    if (c.Item4 != null) Check.Equal(c.Item4, e.Message, c.Item1 + ": text");
                    Check.True(e.Meaning.Length > 0, c.Item1 + ": meaning");
                    Check.Equal(Meanings.Describe(e.Message, e.Status), e.Meaning, c.Item1 + ": meaning of the text");
                }
            }
            var absent = Check.Throws<DaqException>(() => Device.Open("/dev/halvik-vx3600-no-such-port"), "an absent port");
            Check.Equal(Status.Busy, absent.Status, "absent port status");
            Check.True(absent.Message.Contains("系统错误 2"), "absent port text: " + absent.Message);
            Check.True(absent.Meaning.StartsWith("no such port (system error 2, ENOENT). ", StringComparison.Ordinal),
                       "absent port meaning: " + absent.Meaning);
        }

        public static void TestReadFormsDeliverEachSampleOnceInOrder()
        {
            using (var dev = Device.OpenSimulator())
            {
                dev.Start();
                var all = ReadExactly(dev, 100);
                var buffer = new Sample[80];
                int n = 0;
                while (n == 0) n = dev.Read(buffer, 10, 50, 1000);  // into the middle of the array
                all.AddRange(buffer.Skip(10).Take(n));
#if HALVIK_DAQ_SPAN
                n = 0;
                while (n == 0) n = dev.Read(new Span<Sample>(buffer, 0, 40), 1000);
                all.AddRange(buffer.Take(n));
#endif
                var times = new double[64];
                var values = new double[64];
                var raw = new int[64];
                var flags = new uint[64];
                n = 0;
                while (n == 0) n = dev.ReadArrays(times, values, raw, flags, 64, 1000);
                for (int i = 0; i < n; i++) all.Add(new Sample { TimeS = times[i], Value = values[i], Raw = raw[i], Flags = flags[i] });
                int skipped = 0;  // values only; the samples are consumed all the same
                while (skipped == 0) skipped = dev.ReadArrays(null, values, null, null, 32, 1000);
                var after = ReadExactly(dev, 1)[0];

                double step = 1.0 / dev.SampleRate;
                for (int i = 1; i < all.Count; i++)
                {
                    Check.Near(step, all[i].TimeS - all[i - 1].TimeS, step * 1e-6, "step before sample " + i);
                    Check.Equal(0u, all[i].Flags & SampleFlags.Discontinuity, "gap flag of sample " + i);
                    Check.True((all[i].Flags & SampleFlags.Simulated) != 0, "simulated flag");
                }
                Check.Near((skipped + 1) * step, after.TimeS - all[all.Count - 1].TimeS, step * 1e-6, "the values-only read");

                Sample latest = dev.ReadLatest(1000);
                Sample next = ReadExactly(dev, 1)[0];
                Check.True(latest.TimeS > after.TimeS, "the latest is newer");
                Check.Near(step, next.TimeS - latest.TimeS, step * 1e-6, "the next follows the latest");
                Check.Throws<ArgumentOutOfRangeException>(() => dev.Read(buffer, 70, 20, 0), "a range past the array");
                dev.Stop();
                Check.Equal(0ul, dev.Stats.SamplesDropped, "dropped");
                Check.Equal(131072u, dev.Stats.BufferCapacity, "capacity");
            }
        }

        public static void TestTareForms()
        {
            using (var dev = Device.OpenSimulator())
            {
                dev.Start();
                double instant = dev.Tare();
                Check.True(!double.IsNaN(instant) && !double.IsInfinity(instant), "instant tare");
                Check.Equal(instant, dev.Info.TareOffset, "offset in force");
                double averaged = dev.Tare(0.2);
                Check.Equal(averaged, dev.Info.TareOffset, "averaged offset in force");
                dev.Stop();

                // Unscaled, a value is its raw reading minus the offset; a new offset re-bases the
                // samples still buffered.
                dev.ScalingMode = ScalingMode.Raw;
                dev.Start();
                Check.Eventually(() => dev.Stats.Buffered >= 100, "100 samples buffered");
                dev.SetTareOffset(1000);
                Check.Eventually(() => dev.Stats.Buffered >= 200, "200 samples buffered");
                dev.Stop();
                var buffer = new Sample[200];
                int n = dev.Read(buffer, 0);
                for (int i = 0; i < n; i++) Check.Equal(buffer[i].Raw - 1000.0, buffer[i].Value, "value at offset 1000");
                dev.SetTareOffset(250);
                n = dev.Read(buffer, 0);
                for (int i = 0; i < n; i++) Check.Equal(buffer[i].Raw - 250.0, buffer[i].Value, "value at offset 250");
                dev.ClearTare();
                Check.Equal(0.0, dev.Info.TareOffset, "cleared");
            }
        }

        public static void TestTedsOnTheSimulatorIsReportedInTheRecord()
        {
            using (var dev = Device.OpenSimulator())
            {
                TedsInfo teds = dev.ReadTeds();
                Check.True(!teds.Valid, "valid");
                Check.Equal((byte)2, teds.Result, "result");
                Check.Equal((byte)255, teds.BridgeType, "bridge type");
            }
        }

        public static void TestDisposedDeviceRefusesCalls()
        {
            var dev = Device.OpenSimulator();
            dev.Dispose();
            dev.Dispose();  // twice is fine
            Check.Throws<ObjectDisposedException>(() => { var unused = dev.Info; }, "Info after Dispose");
            Check.Throws<ObjectDisposedException>(() => dev.Start(), "Start after Dispose");
        }

        /* Against the emulated instrument ------------------------------------ */

        public static void TestEmulatorIdentityRatesTedsAndBusyPort()
        {
            using (var emu = new Emulator("--device-serial EMU-CS-1 --rate 1200"))
            using (var dev = Device.Open(emu.Port))
            {
                DeviceInfo info = dev.Info;
                Check.Equal(emu.Port, info.Resource, "resource");
                Check.Equal("EMU-CS-1", info.Serial, "serial");
                Check.True(!info.Simulated, "not simulated");
                Check.Equal(1200.0, dev.SampleRate, "rate");
                Check.True(dev.SupportedRates.Contains(38400.0), "38400 Hz offered");
                TedsInfo teds = dev.ReadTeds();
                Check.True(teds.Valid, "TEDS valid");
                Check.True(teds.Sensitivity > 0, "TEDS sensitivity");
                dev.ApplyTeds();
                Check.Equal(ScalingMode.Nameplate, dev.ScalingMode, "nameplate after TEDS");
                Check.Equal(teds.Sensitivity, dev.Sensor.Sensitivity, "TEDS nameplate");
                var busy = Check.Throws<DaqException>(() => Device.Open(emu.Port), "a second session");
                Check.Equal(Status.Busy, busy.Status, "second session status");
                Check.True(busy.Meaning.StartsWith("port in use (system error ", StringComparison.Ordinal), busy.Meaning);
                dev.Start();
                var running = Check.Throws<DaqException>(() => dev.ReadTeds(), "TEDS while running");
                Check.Equal(Status.InvalidState, running.Status, "TEDS while running");
            }
        }

        public static void TestEmulatorTareZeroesAConstantLoad()
        {
            using (var emu = new Emulator("--rate 1200 --load 750 --noise 0"))
            using (var dev = Device.Open(emu.Port))
            {
                dev.Start();
                double offset = dev.Tare(0.2);
                Check.Near(750, offset, 7.5, "offset");
                foreach (var s in ReadExactly(dev, 120)) Check.Near(0, s.Value, 0.5, "tared value");
            }
        }

        internal static double StreamSeconds()
        {
            double seconds;
            return double.TryParse(Environment.GetEnvironmentVariable("HALVIK_WRAPPER_STREAM_SECONDS"), out seconds) && seconds > 0
                ? seconds : 3.0;
        }

        // A pure sine sampled evenly obeys x[k+1] - 2cos(w)x[k] + x[k-1] = 0 (up to rounding and
        // the emulator's microsecond sample clock); a lost, repeated or reordered frame breaks it.
        internal static int SineBreaks(List<int> raw, double sineHz, double rateHz)
        {
            int peak = raw.Count == 0 ? 0 : raw.Max(r => Math.Abs(r));
            if (peak <= 10000) return raw.Count;
            double w = 2 * Math.PI * sineHz / rateHz;
            double bound = peak * w * w + 4 * peak * 2 * Math.PI * sineHz * 1e-6 + 4;
            int broken = 0;
            for (int k = 1; k + 1 < raw.Count; k++)
            {
                if (Math.Abs(raw[k + 1] - 2 * Math.Cos(w) * raw[k] + raw[k - 1]) > bound) broken++;
            }
            return broken;
        }

        public static void TestEmulatorStreamsAt38400HzEverySampleOnce()
        {
            double seconds = StreamSeconds();
            using (var emu = new Emulator("--rate 38400 --noise 0 --sine 400:50"))
            using (var dev = Device.Open(emu.Port))
            {
                Check.Equal(38400.0, dev.SampleRate, "rate");
                int wanted = (int)Math.Round(seconds * 38400);
                var raw = new List<int>(wanted);
                var chunk = new Sample[16384];
                double last = -1;
                int backwards = 0, flagged = 0;
                dev.Start();
                var give_up = DateTime.UtcNow + TimeSpan.FromSeconds(seconds * 3 + 60);
                while (raw.Count < wanted && DateTime.UtcNow < give_up)
                {
                    int n = dev.Read(chunk, 0, Math.Min(chunk.Length, wanted - raw.Count), 1000);
                    for (int i = 0; i < n; i++)
                    {
                        if (chunk[i].TimeS <= last) backwards++;
                        if (chunk[i].Flags != 0) flagged++;
                        last = chunk[i].TimeS;
                        raw.Add(chunk[i].Raw);
                    }
                }
                Stats stats = dev.Stats;
                dev.Stop();
                Console.WriteLine("  38400 Hz for {0} s: {1} samples read, {2} dropped", seconds, raw.Count, stats.SamplesDropped);
                Check.Equal(wanted, raw.Count, "samples read");
                Check.Equal(0ul, stats.SamplesDropped, "dropped");
                Check.Equal((ulong)raw.Count + stats.Buffered, stats.SamplesReceived, "received = read + buffered");
                Check.Equal(0, backwards, "times not increasing");
                Check.Equal(0, flagged, "flagged samples");
                Check.Equal(0, SineBreaks(raw, 50, 38400), "breaks in the sine");
            }
        }

        // Dispose on one thread while another waits in Read: the read ends at once, with what
        // was left or ObjectDisposedException, not with the failure the instrument's silence
        // would bring after 5 s.
        public static void TestDisposeDuringABlockingRead()
        {
            using (var emu = new Emulator("--rate 1200"))
            {
                var dev = Device.Open(emu.Port);
                dev.Start();
                ReadExactly(dev, 100);
                emu.Fault("stall:60000");
                var buffer = new Sample[4096];
                while (dev.Read(buffer, 200) > 0) { }  // the converter is silent: nothing more comes
                var entered = new ManualResetEventSlim();
                object outcome = null;
                var reader = new Thread(() =>
                {
                    try
                    {
                        entered.Set();
                        outcome = dev.Read(buffer, 60000);
                    }
                    catch (Exception e)
                    {
                        outcome = e;
                    }
                });
                reader.Start();
                Check.True(entered.Wait(Check.Patience), "the reader started");
                dev.Dispose();
                Check.True(reader.Join(Check.Patience), "the read ended");
                Check.True(outcome is int || outcome is ObjectDisposedException,
                           "the read ended with " + outcome);
                Check.Throws<ObjectDisposedException>(() => dev.Read(buffer, 0), "a read after Dispose");
            }
        }
    }
}
