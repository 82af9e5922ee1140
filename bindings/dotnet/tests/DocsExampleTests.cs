// The example of docs/csharp.md, compiled by the suite from the page (HALVIK_DOC_EXAMPLE),
// runs against the simulator and streams from the emulated instrument.
using System;
using System.Diagnostics;
using System.Text.RegularExpressions;

namespace Halvik.Daq.Tests
{
    public static class DocsExampleTests
    {
        private static string Run(string arguments)
        {
            string program = Environment.GetEnvironmentVariable("HALVIK_DOC_EXAMPLE");
            if (string.IsNullOrEmpty(program)) throw new Skipped("HALVIK_DOC_EXAMPLE is not set");
            var start = new ProcessStartInfo("mono", "\"" + program + "\" " + arguments)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            using (var p = Process.Start(start))
            {
                var error = p.StandardError.ReadToEndAsync();
                string output = p.StandardOutput.ReadToEnd();
                Check.True(p.WaitForExit((int)Check.Patience.TotalMilliseconds), "the example ended");
                Check.Equal(0, p.ExitCode, "exit status; stderr: " + error.Result + " stdout: " + output);
                return output;
            }
        }

        public static void TestOnTheSimulatorAndTheEmulator()
        {
            var expected = new Regex(@"^4800 samples, last -?[0-9.E+-]+ N\r?\n$");
            string simulated = Run("");
            Check.True(expected.IsMatch(simulated), "on the simulator: " + simulated);
            using (var emu = new Emulator("--rate 4800"))
            {
                string emulated = Run(emu.Port);
                Check.True(expected.IsMatch(emulated), "from the emulator: " + emulated);
            }
        }
    }
}
