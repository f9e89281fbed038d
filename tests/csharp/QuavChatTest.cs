// The C# binding against the reference server, on the Linux module built with
// the endpoint override (QUAV_CHAT_SERVER points it at the server): records
// of the C API's sizes, a start with settings, the connected status event,
// a chat line and its echo with every member, the status and history
// snapshots, a history page, the channel list, a block and its list, a
// report and its answer, a nick change, the stop. Exit 0 when all passed.
using System;
using System.Runtime.InteropServices;
using System.Threading;
using Quav.Chat;

static class QuavChatTest
{
    static int failures;
    static readonly QuavChatEvent[] batch = new QuavChatEvent[64];

    static void Check(bool ok, string what)
    {
        if (ok) return;
        ++failures;
        Console.Error.WriteLine("FAILED: " + what);
    }

    // Polls until an event matches (its texts compared as strings), at most
    // seconds; returns a copy of its texts.
    static bool WaitEvent(Func<QuavChatEvent, bool> match, int seconds, out QuavChatEvent found)
    {
        for (int waited = 0; waited < seconds * 100; ++waited)
        {
            int n = QuavChat.Poll(batch);
            Check(n >= 0, "poll returned " + n);
            for (int i = 0; i < n; ++i)
            {
                if (match(batch[i]))
                {
                    found = batch[i];
                    return true;
                }
            }
            Thread.Sleep(10);
        }
        found = default(QuavChatEvent);
        return false;
    }

    static bool Is(QuavChatText t, string s) { return QuavChat.Text(t) == s; }

    static int Main()
    {
        Check(QuavChat.LibraryApiVersion() == QuavChat.ApiVersion, "api version " + QuavChat.LibraryApiVersion());
        // The records as quav_chat.h lays them out on a 64-bit system.
        Check(Marshal.SizeOf(typeof(QuavChatText)) == 16, "QuavChatText size");
        Check(Marshal.SizeOf(typeof(QuavChatEvent)) == 168, "QuavChatEvent size");
        Check(Marshal.SizeOf(typeof(QuavChatLine)) == 104, "QuavChatLine size");
        Check(Marshal.SizeOf(typeof(QuavChatStatus)) == 56, "QuavChatStatus size");
        Check(Marshal.SizeOf(typeof(QuavChatChannel)) == 40, "QuavChatChannel size");
        Check(QuavChat.Poll(batch) == 0, "poll before a start");
        Check(QuavChat.SendChat("too early") == QuavChat.Refused, "chat before a start");

        const string nick = "C#玩家";
        Check(QuavChat.Start(new QuavChatSettings { Nick = nick, Client = "csharp", Version = "1.0", Overlay = false }) == QuavChat.Ok,
              "start");
        QuavChatEvent e;
        bool connected = WaitEvent(ev => Is(ev.Type, "status") && Is(ev.State, "connected"), 10, out e);
        Check(connected, "connected event");
        if (!connected) return 1;
        Check(Is(e.Nick, nick) && e.Online >= 1, "connected event members: " + QuavChat.Text(e.Nick) + " " + e.Online);

        QuavChatStatus s;
        Check(QuavChat.Status(out s) == QuavChat.Ok, "status");
        Check(s.State == QuavChat.Connected && Is(s.Nick, nick) && Is(s.LastError, ""), "status after the welcome");
        bool listed = false;
        for (int i = 0; i < s.UserCount; ++i) listed |= Is(QuavChat.User(s, i), nick);
        Check(listed, "own nick in the user list");

        const string line = "来自 C# 的问候 \"引号\"";
        Check(QuavChat.SendChat(line) == QuavChat.Ok, "chat refused");
        Check(WaitEvent(ev => Is(ev.Type, "chat") && Is(ev.Text, line), 5, out e), "chat echo");
        Check(Is(e.Nick, nick) && e.Id > 0 && e.Ts > 1600000000 && Is(e.State, "") && Is(e.Channel, "") && Is(e.To, ""),
              "chat event members");

        QuavChatLine[] lines = new QuavChatLine[8];
        int count = QuavChat.History(lines);
        Check(count >= 1 && Is(lines[count - 1].Text, line) && Is(lines[count - 1].Nick, nick), "history ends with the line");

        // The page before an id past the line holds it (the reference server pages).
        long lineId = e.Id;
        Check(QuavChat.RequestHistory(lineId + 1, 10) == QuavChat.Ok, "history page refused");
        Check(WaitEvent(ev => Is(ev.Type, "history"), 5, out e), "history event");
        Check(e.Before == lineId + 1 && e.More == 0 && e.LineCount >= 1, "page members: before " + e.Before + ", " + e.LineCount + " lines");
        if (e.LineCount >= 1)
        {
            QuavChatLine last = QuavChat.Line(e, e.LineCount - 1);
            Check(last.Id == lineId && Is(last.Text, line) && Is(last.Nick, nick), "the page ends with the line");
        }

        // This server lists no channels; it takes blocks and reports.
        QuavChatChannel[] channels = new QuavChatChannel[QuavChat.MaxChannels];
        Check(QuavChat.Channels(channels) == 0, "no channels listed");
        QuavChatText[] blocked = new QuavChatText[QuavChat.MaxBlocks];
        Check(QuavChat.Block("捣乱者") == QuavChat.Ok, "block refused");
        int held = 0;
        for (int waited = 0; waited < 500 && held != 1; ++waited)
        {
            QuavChat.Poll(batch);
            held = QuavChat.Blocked(blocked);
            if (held != 1) Thread.Sleep(10);
        }
        Check(held == 1 && Is(blocked[0], "捣乱者"), "blocked lists the block (" + held + ")");
        Check(QuavChat.ReportLine(lineId, "刷屏") == QuavChat.Ok, "report refused");
        Check(WaitEvent(ev => Is(ev.Type, "system") && Is(ev.Text, "已收到你的举报，我们会尽快处理"), 5, out e), "report answered");
        Check(QuavChat.ReportNick(null, "x") == QuavChat.BadArgument, "report of a null nick");

        Check(QuavChat.SetNick("新名字") == QuavChat.Ok, "set_nick refused");
        Check(WaitEvent(ev => Is(ev.Type, "nick_ok") && Is(ev.Nick, "新名字"), 5, out e), "nick_ok event");
        Check(QuavChat.RequestWho() == QuavChat.Ok, "who refused");

        Check(QuavChat.Stop() == QuavChat.Ok, "stop");
        Check(WaitEvent(ev => Is(ev.Type, "status") && Is(ev.State, "disconnected"), 2, out e), "disconnected event");
        Check(QuavChat.Status(out s) == QuavChat.Ok && s.State == QuavChat.Disconnected, "status after the stop");

        if (failures > 0)
        {
            Console.Error.WriteLine("QuavChatTest: " + failures + " failed");
            return 1;
        }
        Console.WriteLine("QuavChatTest: ok");
        return 0;
    }
}
