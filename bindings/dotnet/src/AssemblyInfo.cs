using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Halvik.Daq")]
[assembly: AssemblyDescription("HALVIK VX3600 data-acquisition SDK for .NET (P/Invoke over halvik_daq)")]
[assembly: InternalsVisibleTo("Halvik.Daq.Tests")]
