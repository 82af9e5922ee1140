// A small console test runner: runs every public static void method named Test* of the test
// classes, each in turn, and ends with the line "N passed, N failed" (exit status 1 on any
// failure). Arguments filter the tests by a part of their name.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Threading;

namespace Halvik.Daq.Tests
{
    public sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message) { }
    }

    public sealed class Skipped : Exception
    {
        public Skipped(string why) : base(why) { }
    }

    public static class Check
    {
        // Generous bound on anything a test waits for; never a speed requirement.
        public static readonly TimeSpan Patience = TimeSpan.FromSeconds(30);

        public static void True(bool condition, string what)
        {
            if (!condition) throw new CheckFailed(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
            {
                throw new CheckFailed(what + ": expected <" + expected + ">, got <" + actual + ">");
            }
        }

        public static void Near(double expected, double actual, double tolerance, string what)
        {
            if (!(Math.Abs(expected - actual) <= tolerance))
            {
                throw new CheckFailed(what + ": expected " + expected.ToString("R") + " +- " + tolerance + ", got " + actual.ToString("R"));
            }
        }

        public static T Throws<T>(Action action, string what) where T : Exception
        {
            try
            {
                action();
            }
            catch (T e)
            {
                return e;
            }
            catch (Exception e)
            {
                throw new CheckFailed(what + ": threw " + e.GetType().Name + " (" + e.Message + "), expected " + typeof(T).Name);
            }
            throw new CheckFailed(what + ": nothing thrown, expected " + typeof(T).Name);
        }

        // Waits, at most Patience, until condition holds.
        public static void Eventually(Func<bool> condition, string what)
        {
            var watch = Stopwatch.StartNew();
            while (!condition())
            {
                if (watch.Elapsed > Patience) throw new CheckFailed("waited " + Patience.TotalSeconds + " s for " + what);
                Thread.Sleep(1);
            }
        }
    }

    public static class Runner
    {
        public static int Main(string[] args)
        {
            var tests = typeof(Runner).Assembly.GetTypes()
                .Where(t => t.Namespace == "Halvik.Daq.Tests")
                .SelectMany(t => t.GetMethods(BindingFlags.Public | BindingFlags.Static))
                .Where(m => m.Name.StartsWith("Test", StringComparison.Ordinal) && m.GetParameters().Length == 0)
                .OrderBy(m => m.DeclaringType.Name).ThenBy(m => m.MetadataToken)
                .Where(m => args.Length == 0 || args.Any(a => (m.DeclaringType.Name + "." + m.Name).Contains(a)))
                .ToList();
            int passed = 0, failed = 0, skipped = 0;
            foreach (var test in tests)
            {
                string name = test.DeclaringType.Name + "." + test.Name.Substring(4);
                var watch = Stopwatch.StartNew();
                try
                {
                    test.Invoke(null, null);
                    passed++;
                    Console.WriteLine("PASS {0} ({1:F2} s)", name, watch.Elapsed.TotalSeconds);
                }
                catch (TargetInvocationException e) when (e.InnerException is Skipped)
                {
                    skipped++;
                    Console.WriteLine("SKIP {0}: {1}", name, e.InnerException.Message);
                }
                catch (TargetInvocationException e)
                {
                    failed++;
                    Console.WriteLine("FAIL {0}: {1}", name, e.InnerException);
                }
            }
            Console.WriteLine(skipped > 0 ? "{0} passed, {1} failed, {2} skipped" : "{0} passed, {1} failed", passed, failed, skipped);
            return failed == 0 ? 0 : 1;
        }
    }
}
