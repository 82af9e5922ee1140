// P/Invoke declarations of the C interface (halvik_daq.h), by the plain exported names. The
// library name "halvik_daq" becomes halvik_daq.dll on Windows and libhalvik_daq.so on Linux
// (Mono and .NET add the "lib" prefix and the ".so" suffix; Halvik.Daq.dll.config maps it to
// the versioned libhalvik_daq.so.1 for Mono).
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Halvik.Daq
{
    internal static class Native
    {
        internal const string Library = "halvik_daq";
        private const CallingConvention Cdecl = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = Cdecl)] internal static extern IntPtr halvik_daq_sdk_version();
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern uint halvik_daq_abi_version();
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern IntPtr halvik_daq_last_error();
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern IntPtr halvik_daq_unit_symbol(byte unitCode);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_supported_rates([Out] double[] rates, uint capacity, out uint count);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_discover([Out] byte[] entries, uint capacity, out uint count);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_open(byte[] port, out SessionHandle handle);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_open_simulator(out SessionHandle handle);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern void halvik_daq_close(IntPtr handle);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_get_info(SessionHandle handle, [Out] byte[] info);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_get_sample_rate(SessionHandle handle, out double rateHz);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_set_sample_rate(SessionHandle handle, double rateHz);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_get_supported_rates(SessionHandle handle, [Out] double[] rates, uint capacity, out uint count);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_get_excitation_preheat(SessionHandle handle, out int enabled);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_set_excitation_preheat(SessionHandle handle, int enabled);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_get_sensor(SessionHandle handle, [Out] byte[] config);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_set_sensor(SessionHandle handle, byte[] config);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_get_scaling_mode(SessionHandle handle, out int mode);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_set_scaling_mode(SessionHandle handle, int mode);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_read_teds(SessionHandle handle, [Out] byte[] teds);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int halvik_daq_apply_teds(SessionHandle handle);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int halvik_daq_start(SessionHandle handle);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int halvik_daq_stop(SessionHandle handle);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_get_stats(SessionHandle handle, [Out] byte[] stats);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_read(SessionHandle handle, ref Sample first, uint maxSamples, out uint count, uint timeoutMs);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_read_arrays(SessionHandle handle, [Out] double[] times, [Out] double[] values,
                                                          [Out] int[] raw, [Out] uint[] flags, uint maxSamples, out uint count, uint timeoutMs);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_read_latest(SessionHandle handle, out Sample sample, uint timeoutMs);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_tare(SessionHandle handle, double durationS, out double offset);
        [DllImport(Library, CallingConvention = Cdecl)]
        internal static extern int halvik_daq_set_tare_offset(SessionHandle handle, double offset);
        [DllImport(Library, CallingConvention = Cdecl)] internal static extern int halvik_daq_clear_tare(SessionHandle handle);

        // A NUL-terminated UTF-8 text owned by the library, as a string.
        internal static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero) return "";
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0) n++;
            var bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return Encoding.UTF8.GetString(bytes);
        }

        // The calling thread's last-error text; read right after the failed call.
        internal static string LastError() { return Text(halvik_daq_last_error()); }

        // Throws DaqException with the library's text unless status is success.
        internal static void Check(int status)
        {
            if (status != 0) throw new DaqException((Status)status, LastError());
        }

        internal static byte[] Utf8z(string text)
        {
            var bytes = Encoding.UTF8.GetBytes(text ?? "");
            Array.Resize(ref bytes, bytes.Length + 1);
            return bytes;
        }
    }

    // The session handle. Closing waits for the calls on it in progress: the runtime counts
    // them, so Dispose during a blocking read on another thread closes once that read returns.
    internal sealed class SessionHandle : SafeHandle
    {
        private SessionHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            Native.halvik_daq_close(handle);
            return true;
        }
    }
}
