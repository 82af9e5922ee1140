// The records of the C interface. Sample is laid out exactly as HalvikDaqSample (a test
// checks it against the header); the other records are read from and written to byte
// buffers at the header's offsets (Layout), little-endian as the library writes them.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Halvik.Daq
{
    // Status of every call of the library (HalvikDaqStatus).
    public enum Status
    {
        Ok = 0,
        InvalidArgument = -1,
        NotFound = -2,
        Io = -3,
        Timeout = -4,
        Busy = -5,
        InvalidState = -6,
        Unsupported = -7,
        BufferTooSmall = -9,
        Unknown = -10,
    }

    // How raw readings are scaled (HalvikDaqScalingMode).
    public enum ScalingMode
    {
        Auto = 0,
        Nameplate = 1,
        PortableCalibration = 2,
        Raw = 3,
    }

    // Bits of Sample.Flags (HALVIK_DAQ_FLAG_*).
    public static class SampleFlags
    {
        public const uint Alarm = 0x01;          // instrument alarm; the sample counts as invalid
        public const uint Discontinuity = 0x02;  // samples were lost just before this one
        public const uint Simulated = 0x04;      // every sample of the simulator
        public const uint OutOfRange = 0x08;     // over range or outside the calibrated span
        public const uint NotFinite = 0x10;      // the value is NaN or infinite; invalid
    }

    // One sample (HalvikDaqSample, 24 bytes).
    [StructLayout(LayoutKind.Sequential)]
    public struct Sample
    {
        public double TimeS;  // seconds since acquisition start
        public double Value;  // engineering value minus the tare offset
        public int Raw;       // raw reading
        public uint Flags;    // SampleFlags

        public override string ToString()
        {
            return string.Format("{0:R} s: {1:R} (raw {2}, flags 0x{3:X2})", TimeS, Value, Raw, Flags);
        }
    }

    // One instrument found on USB.
    public sealed class DeviceEntry
    {
        public string Port { get; internal set; }       // "COM3", "/dev/ttyACM0"
        public string UsbSerial { get; internal set; }  // empty when unknown
    }

    // Acquisition counters (HalvikDaqStats).
    public struct Stats
    {
        public ulong SamplesReceived;  // stored since the last start
        public ulong SamplesDropped;   // overwritten because the buffer was full
        public ulong SamplesInvalid;   // with the alarm or not-finite flag
        public uint Buffered;          // waiting to be read
        public uint BufferCapacity;
    }

    // Sensor nameplate (HalvikDaqSensorConfig).
    public struct SensorConfig
    {
        public bool Configured;     // read: a nameplate is available; written: force it to count as configured
        public byte UnitCode;       // units catalogue code (Device.UnitSymbol)
        public byte SensorType;     // read only: 0 force, 1 acceleration, 2 displacement, 3 voltage
        public uint SerialNumber;   // 0: none
        public double Sensitivity;  // mV/V
        public double Range;        // full scale in the unit
    }

    // Identity and state of an open session (HalvikDaqDeviceInfo).
    public sealed class DeviceInfo
    {
        public string Resource { get; internal set; }  // port name, or "simulator://vx3600"
        public string Model { get; internal set; }
        public string Vendor { get; internal set; }
        public string Serial { get; internal set; }
        public string Unit { get; internal set; }      // unit of the sample values
        public Version Firmware { get; internal set; }
        public bool Simulated { get; internal set; }
        public bool Streaming { get; internal set; }   // acquisition runs without failure
        public bool TedsPresent { get; internal set; }
        public bool PortableCalibrationStored { get; internal set; }
        public bool ExcitationPreheatSupported { get; internal set; }
        public bool ExcitationPreheatEnabled { get; internal set; }
        public ScalingMode ActiveScaling { get; internal set; }  // never Auto
        public ushort Gain { get; internal set; }
        public double SampleRateHz { get; internal set; }
        public double TareOffset { get; internal set; }
    }

    // Summary of a sensor's IEEE 1451.4 TEDS (HalvikDaqTedsInfo).
    public sealed class TedsInfo
    {
        public bool Valid { get; internal set; }
        public byte Result { get; internal set; }      // 0 success; 2 when the session has no TEDS support
        public byte TemplateId { get; internal set; }
        public byte UnitCode { get; internal set; }
        public byte BridgeType { get; internal set; }  // 255 when no bridge template was decoded
        public ushort ManufacturerId { get; internal set; }
        public ushort ModelNumber { get; internal set; }
        public uint SerialNumber { get; internal set; }
        public double Range { get; internal set; }
        public double Sensitivity { get; internal set; }  // mV/V
        public double Impedance { get; internal set; }
        public double ExcitationNominal { get; internal set; }
        public string UnitSymbol { get; internal set; }
        public string CalibrationDate { get; internal set; }  // "YYYY-MM-DD"
        public string Manufacturer { get; internal set; }
        public string Model { get; internal set; }
    }

    // Sizes and offsets of the records of halvik_daq.h.
    internal static class Layout
    {
        internal const int DeviceEntrySize = 192, EntryPort = 0, EntryUsbSerial = 128;
        internal const int PortSize = 128, UsbSerialSize = 64;

        internal const int DeviceInfoSize = 272;
        internal const int InfoResource = 0, InfoModel = 128, InfoVendor = 160, InfoSerial = 192, InfoUnit = 224;
        internal const int InfoFirmwareMajor = 240, InfoFirmwareMinor = 241, InfoFirmwarePatch = 242, InfoSimulated = 243;
        internal const int InfoStreaming = 244, InfoTedsPresent = 245, InfoPortableCalibrationStored = 246;
        internal const int InfoExcitationPreheatSupported = 247, InfoExcitationPreheatEnabled = 248;
        internal const int InfoActiveScaling = 249, InfoGain = 250, InfoSampleRateHz = 256, InfoTareOffset = 264;

        internal const int SensorConfigSize = 24;
        internal const int SensorConfigured = 0, SensorUnitCode = 1, SensorType = 2, SensorSerialNumber = 4;
        internal const int SensorSensitivity = 8, SensorRange = 16;

        internal const int StatsSize = 32;
        internal const int StatsReceived = 0, StatsDropped = 8, StatsInvalid = 16, StatsBuffered = 24, StatsCapacity = 28;

        internal const int TedsInfoSize = 176;
        internal const int TedsValid = 0, TedsResult = 1, TedsTemplateId = 2, TedsUnitCode = 3, TedsBridgeType = 4;
        internal const int TedsManufacturerId = 8, TedsModelNumber = 10, TedsSerialNumber = 12, TedsRange = 16;
        internal const int TedsSensitivity = 24, TedsImpedance = 32, TedsExcitationNominal = 40;
        internal const int TedsUnitSymbol = 48, TedsCalibrationDate = 64, TedsManufacturer = 80, TedsModel = 128;

        // The fields by their names in the header, for the test that compares them with it.
        internal static readonly string[][] Fields =
        {
            new[] { "HalvikDaqDeviceEntry", "sizeof", DeviceEntrySize.ToString() },
            new[] { "HalvikDaqDeviceEntry", "port", EntryPort.ToString() },
            new[] { "HalvikDaqDeviceEntry", "usb_serial", EntryUsbSerial.ToString() },
            new[] { "HalvikDaqDeviceInfo", "sizeof", DeviceInfoSize.ToString() },
            new[] { "HalvikDaqDeviceInfo", "resource", InfoResource.ToString() },
            new[] { "HalvikDaqDeviceInfo", "model", InfoModel.ToString() },
            new[] { "HalvikDaqDeviceInfo", "vendor", InfoVendor.ToString() },
            new[] { "HalvikDaqDeviceInfo", "serial", InfoSerial.ToString() },
            new[] { "HalvikDaqDeviceInfo", "unit", InfoUnit.ToString() },
            new[] { "HalvikDaqDeviceInfo", "firmware_major", InfoFirmwareMajor.ToString() },
            new[] { "HalvikDaqDeviceInfo", "firmware_minor", InfoFirmwareMinor.ToString() },
            new[] { "HalvikDaqDeviceInfo", "firmware_patch", InfoFirmwarePatch.ToString() },
            new[] { "HalvikDaqDeviceInfo", "simulated", InfoSimulated.ToString() },
            new[] { "HalvikDaqDeviceInfo", "streaming", InfoStreaming.ToString() },
            new[] { "HalvikDaqDeviceInfo", "teds_present", InfoTedsPresent.ToString() },
            new[] { "HalvikDaqDeviceInfo", "portable_calibration_stored", InfoPortableCalibrationStored.ToString() },
            new[] { "HalvikDaqDeviceInfo", "excitation_preheat_supported", InfoExcitationPreheatSupported.ToString() },
            new[] { "HalvikDaqDeviceInfo", "excitation_preheat_enabled", InfoExcitationPreheatEnabled.ToString() },
            new[] { "HalvikDaqDeviceInfo", "active_scaling", InfoActiveScaling.ToString() },
            new[] { "HalvikDaqDeviceInfo", "gain", InfoGain.ToString() },
            new[] { "HalvikDaqDeviceInfo", "sample_rate_hz", InfoSampleRateHz.ToString() },
            new[] { "HalvikDaqDeviceInfo", "tare_offset", InfoTareOffset.ToString() },
            new[] { "HalvikDaqSensorConfig", "sizeof", SensorConfigSize.ToString() },
            new[] { "HalvikDaqSensorConfig", "configured", SensorConfigured.ToString() },
            new[] { "HalvikDaqSensorConfig", "unit_code", SensorUnitCode.ToString() },
            new[] { "HalvikDaqSensorConfig", "sensor_type", SensorType.ToString() },
            new[] { "HalvikDaqSensorConfig", "serial_number", SensorSerialNumber.ToString() },
            new[] { "HalvikDaqSensorConfig", "sensitivity", SensorSensitivity.ToString() },
            new[] { "HalvikDaqSensorConfig", "range", SensorRange.ToString() },
            new[] { "HalvikDaqStats", "sizeof", StatsSize.ToString() },
            new[] { "HalvikDaqStats", "samples_received", StatsReceived.ToString() },
            new[] { "HalvikDaqStats", "samples_dropped", StatsDropped.ToString() },
            new[] { "HalvikDaqStats", "samples_invalid", StatsInvalid.ToString() },
            new[] { "HalvikDaqStats", "buffered", StatsBuffered.ToString() },
            new[] { "HalvikDaqStats", "buffer_capacity", StatsCapacity.ToString() },
            new[] { "HalvikDaqTedsInfo", "sizeof", TedsInfoSize.ToString() },
            new[] { "HalvikDaqTedsInfo", "valid", TedsValid.ToString() },
            new[] { "HalvikDaqTedsInfo", "result", TedsResult.ToString() },
            new[] { "HalvikDaqTedsInfo", "template_id", TedsTemplateId.ToString() },
            new[] { "HalvikDaqTedsInfo", "unit_code", TedsUnitCode.ToString() },
            new[] { "HalvikDaqTedsInfo", "bridge_type", TedsBridgeType.ToString() },
            new[] { "HalvikDaqTedsInfo", "manufacturer_id", TedsManufacturerId.ToString() },
            new[] { "HalvikDaqTedsInfo", "model_number", TedsModelNumber.ToString() },
            new[] { "HalvikDaqTedsInfo", "serial_number", TedsSerialNumber.ToString() },
            new[] { "HalvikDaqTedsInfo", "range", TedsRange.ToString() },
            new[] { "HalvikDaqTedsInfo", "sensitivity", TedsSensitivity.ToString() },
            new[] { "HalvikDaqTedsInfo", "impedance", TedsImpedance.ToString() },
            new[] { "HalvikDaqTedsInfo", "excitation_nominal", TedsExcitationNominal.ToString() },
            new[] { "HalvikDaqTedsInfo", "unit_symbol", TedsUnitSymbol.ToString() },
            new[] { "HalvikDaqTedsInfo", "calibration_date", TedsCalibrationDate.ToString() },
            new[] { "HalvikDaqTedsInfo", "manufacturer", TedsManufacturer.ToString() },
            new[] { "HalvikDaqTedsInfo", "model", TedsModel.ToString() },
        };

        // Little-endian readers and writers (the records are little-endian on every target).
        internal static ushort U16(byte[] b, int at) { return (ushort)(b[at] | b[at + 1] << 8); }
        internal static uint U32(byte[] b, int at) { return (uint)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24); }
        internal static ulong U64(byte[] b, int at) { return U32(b, at) | (ulong)U32(b, at + 4) << 32; }
        internal static double F64(byte[] b, int at) { return BitConverter.Int64BitsToDouble((long)U64(b, at)); }

        internal static void PutU32(byte[] b, int at, uint v)
        {
            for (int i = 0; i < 4; i++) b[at + i] = (byte)(v >> (8 * i));
        }

        internal static void PutF64(byte[] b, int at, double v)
        {
            ulong bits = (ulong)BitConverter.DoubleToInt64Bits(v);
            for (int i = 0; i < 8; i++) b[at + i] = (byte)(bits >> (8 * i));
        }

        // A NUL-terminated UTF-8 text field of `width` bytes.
        internal static string Text(byte[] b, int at, int width)
        {
            int n = 0;
            while (n < width && b[at + n] != 0) n++;
            return Encoding.UTF8.GetString(b, at, n);
        }
    }
}
