// The vx3600-emu program as a child process: started with options (and --control, so faults
// can be sent while it runs), its port read from its first output line, stopped when disposed.
// The program's path comes from HALVIK_VX3600_EMU.
using System;
using System.Collections.Concurrent;
using System.Diagnostics;

namespace Halvik.Daq.Tests
{
    public sealed class Emulator : IDisposable
    {
        private readonly Process process;
        private readonly BlockingCollection<string> lines = new BlockingCollection<string>();

        public static string Program
        {
            get { return Environment.GetEnvironmentVariable("HALVIK_VX3600_EMU") ?? ""; }
        }

        public Emulator(string arguments)
        {
            if (Program == "") throw new Skipped("HALVIK_VX3600_EMU names no vx3600-emu program");
            var start = new ProcessStartInfo(Program, "--control " + arguments)
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            process = Process.Start(start);
            process.OutputDataReceived += (sender, e) => { if (e.Data != null) lines.Add(e.Data); };
            process.ErrorDataReceived += (sender, e) => { };
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
            string first;
            if (!lines.TryTake(out first, Check.Patience) || !first.StartsWith("/", StringComparison.Ordinal))
            {
                Dispose();
                throw new CheckFailed("vx3600-emu printed no port");
            }
            Port = first;
        }

        public string Port { get; private set; }

        // Applies a fault (as for --fault) and waits for the program to confirm it.
        public void Fault(string fault)
        {
            process.StandardInput.WriteLine(fault);
            process.StandardInput.Flush();
            string line;
            while (lines.TryTake(out line, Check.Patience))
            {
                if (line == "applied: " + fault) return;
            }
            throw new CheckFailed("vx3600-emu did not apply " + fault);
        }

        public void Dispose()
        {
            try
            {
                if (!process.HasExited)
                {
                    process.Kill();
                    process.WaitForExit((int)Check.Patience.TotalMilliseconds);
                }
            }
            catch (InvalidOperationException)
            {
            }
            process.Dispose();
        }
    }
}
