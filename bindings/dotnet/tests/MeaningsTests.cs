// The English meanings the binding gives the library's texts: the rules on a fixture page,
// and the SDK's own page built into the assembly.
using System;

namespace Halvik.Daq.Tests
{
    public static class MeaningsTests
    {
        private const string Page = @"# Messages

| Status | Name | Meaning |
|---|---|---|
| -3 | `HALVIK_DAQ_ERROR_IO` | The instrument failed. |

| Text | Status | Meaning |
|---|---|---|
| `Sample rate must be a positive number` | -1 | The rate is not positive. |
| `VX3600 拒绝命令 {opcode}，错误码 {code}` | -3 | The instrument refused command {opcode} with code {code}. |
| `VX3600 拒绝命令 1，错误码 {code}` | -3 | The instrument refused to start (code {code}). |
| `无法打开 VX3600 串口（系统错误 {errno}；{advice}）` | -5 | The port could not be opened. |
| `Timed out after {what}` | -4 | A wait for {what} ran out. |

| 系统错误 | Name | halvik-daq says | Meaning |
|---|---|---|---|
| 2 | ENOENT | no such port | No device of that name. |
";

        public static void TestRulesOnAFixturePage()
        {
            var cases = new[]
            {
                Tuple.Create("Sample rate must be a positive number", Status.InvalidArgument, "The rate is not positive."),
                Tuple.Create("Sample rate must be a positive number!", Status.InvalidArgument, ""),
                Tuple.Create("VX3600 拒绝命令 7，错误码 3", Status.Io, "The instrument refused command 7 with code 3."),
                Tuple.Create("VX3600 拒绝命令 1，错误码 5", Status.Io, "The instrument refused to start (code 5)."),
                Tuple.Create("无法打开 VX3600 串口（系统错误 2；请检查）", Status.Busy,
                             "no such port (system error 2, ENOENT). The port could not be opened. No device of that name."),
                Tuple.Create("无法打开 VX3600 串口（系统错误 99；请检查）", Status.Busy, "system error 99. The port could not be opened."),
                Tuple.Create("Timed out after the first sample | twice", Status.Timeout, "A wait for the first sample | twice ran out."),
                Tuple.Create("something else", Status.Io, "The instrument failed."),
                Tuple.Create("something else", Status.Unknown, ""),
            };
            foreach (var c in cases)
            {
                Check.Equal(c.Item3, Meanings.Describe(Page, c.Item1, c.Item2), c.Item1);
            }
        }

        public static void TestTheSdksPageIsBuiltIn()
        {
            string absent = Meanings.Describe("无法打开 VX3600 串口（系统错误 2；请检查设备连接，并关闭占用串口的其他上位机）", Status.Busy);
            Check.True(absent.StartsWith("no such port (system error 2, ENOENT). ", StringComparison.Ordinal), absent);
            Check.True(Meanings.Describe("No HALVIK VX3600 device found on USB", Status.NotFound).Contains("No instrument is attached"),
                       "a row of the C interface");
            Check.True(Meanings.Describe("a text no row has", Status.Timeout).Length > 0, "the status's meaning");
        }
    }
}
