// English meanings of the library's texts, read from docs/messages.md, which the assembly
// carries as a resource ("Halvik.Daq.messages.md"), so that they cannot drift from the page.
//
// A row's text may hold parts in braces that vary: {errno} (a Linux system error number) and
// {winerror} (a Windows one) are digits, any other {name} at least one character. A text takes
// the meaning of the row whose fixed parts it matches, the most specific row when several do.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;
using System.Text.RegularExpressions;

namespace Halvik.Daq
{
    public static class Meanings
    {
        private sealed class Row
        {
            internal string Text;
            internal string Meaning;
            internal Regex Pattern;
            internal List<string> Names = new List<string>();
            internal int FixedLength;
        }

        private sealed class SystemError
        {
            internal string Name, Says, Meaning;
        }

        private sealed class Table
        {
            internal readonly List<Row> Rows = new List<Row>();
            internal readonly Dictionary<int, string> Statuses = new Dictionary<int, string>();
            internal readonly Dictionary<string, SystemError> SystemErrors = new Dictionary<string, SystemError>();
        }

        private static readonly Regex Placeholder = new Regex(@"\{([^{}]+)\}");
        private static readonly Lazy<Table> Page = new Lazy<Table>(() => Parse(ReadPage()));

        // The meaning of a text the library returned with `status`: the most specific row's
        // meaning with the varying parts filled in, preceded by what a system error number in
        // the text says ("no such port (system error 2, ENOENT). ..."); the status's meaning
        // when no row matches; "" when neither is known.
        public static string Describe(string text, Status status)
        {
            return Describe(Page.Value, text ?? "", status);
        }

        // The same with the tables of the given page text (for tests).
        internal static string Describe(string page, string text, Status status)
        {
            return Describe(Parse(page), text, status);
        }

        private static string Describe(Table table, string text, Status status)
        {
            Row best = null;
            Match bestMatch = null;
            foreach (var row in table.Rows)
            {
                if (best != null && row.FixedLength <= best.FixedLength) continue;
                var m = row.Pattern.Match(text);
                if (m.Success)
                {
                    best = row;
                    bestMatch = m;
                }
            }
            if (best == null)
            {
                string s;
                return table.Statuses.TryGetValue((int)status, out s) ? s : "";
            }
            string meaning = best.Meaning;
            for (int i = 0; i < best.Names.Count; i++)
            {
                meaning = meaning.Replace("{" + best.Names[i] + "}", bestMatch.Groups["p" + i].Value);
            }
            for (int i = 0; i < best.Names.Count; i++)
            {
                string name = best.Names[i];
                if (name != "errno" && name != "winerror") continue;
                string number = bestMatch.Groups["p" + i].Value;
                string label = name == "errno" ? "system error" : "Windows error";
                SystemError known;
                if (!table.SystemErrors.TryGetValue(name + ":" + int.Parse(number, CultureInfo.InvariantCulture), out known))
                {
                    return label + " " + number + ". " + meaning;
                }
                return known.Says + " (" + label + " " + number + ", " + known.Name + "). " + meaning + " " + known.Meaning;
            }
            return meaning;
        }

        private static string ReadPage()
        {
            using (var stream = typeof(Meanings).Assembly.GetManifestResourceStream("Halvik.Daq.messages.md"))
            {
                if (stream == null) return "";
                using (var reader = new StreamReader(stream, Encoding.UTF8)) return reader.ReadToEnd();
            }
        }

        private static string Plain(string cell) { return cell.Replace("`", "").Trim(); }

        private static Row MakeRow(string text, string meaning)
        {
            var row = new Row { Text = text, Meaning = meaning };
            var pattern = new StringBuilder("^");
            int position = 0;
            foreach (Match m in Placeholder.Matches(text))
            {
                pattern.Append(Regex.Escape(text.Substring(position, m.Index - position)));
                string name = m.Groups[1].Value;
                bool last = m.Index + m.Length == text.Length;
                string kind = name == "errno" || name == "winerror" ? "[0-9]+" : last ? ".+" : ".+?";
                pattern.Append("(?<p").Append(row.Names.Count).Append('>').Append(kind).Append(')');
                row.Names.Add(name);
                position = m.Index + m.Length;
            }
            pattern.Append(Regex.Escape(text.Substring(position))).Append(@"\z");
            row.Pattern = new Regex(pattern.ToString(), RegexOptions.Singleline | RegexOptions.CultureInvariant);
            // Characters outside the placeholders, counted as code points.
            string fixedText = Placeholder.Replace(text, "");
            int length = 0;
            for (int i = 0; i < fixedText.Length; i++)
            {
                if (!char.IsLowSurrogate(fixedText[i])) length++;
            }
            row.FixedLength = length;
            return row;
        }

        // Reads the tables of the page. A table's kind is the first cell of its header row:
        // "Text", "Status", "系统错误" or "Windows 错误".
        private static Table Parse(string page)
        {
            var table = new Table();
            string kind = null;
            foreach (string raw in page.Split('\n'))
            {
                string line = raw.TrimEnd('\r');
                if (!line.StartsWith("|", StringComparison.Ordinal))
                {
                    kind = null;
                    continue;
                }
                if (line.Replace("|", "").Replace("-", "").Trim().Length == 0) continue;  // the separator row
                string[] cells = line.Trim().Trim('|').Split('|');
                for (int i = 0; i < cells.Length; i++) cells[i] = cells[i].Trim();
                if (kind == null)
                {
                    kind = cells[0] == "Text" ? "text" : cells[0] == "Status" ? "status"
                         : cells[0] == "系统错误" ? "errno" : cells[0] == "Windows 错误" ? "winerror" : "other";
                    continue;
                }
                int number;
                if (kind == "text" && cells.Length == 3)
                {
                    table.Rows.Add(MakeRow(Plain(cells[0]), Plain(cells[2])));
                }
                else if (kind == "status" && cells.Length >= 3 && int.TryParse(cells[0], NumberStyles.Integer, CultureInfo.InvariantCulture, out number))
                {
                    table.Statuses[number] = Plain(cells[2]);
                }
                else if ((kind == "errno" || kind == "winerror") && cells.Length == 4
                         && int.TryParse(cells[0], NumberStyles.Integer, CultureInfo.InvariantCulture, out number))
                {
                    table.SystemErrors[kind + ":" + number] =
                        new SystemError { Name = Plain(cells[1]), Says = Plain(cells[2]), Meaning = Plain(cells[3]) };
                }
            }
            return table;
        }
    }
}
