// QuavChat.cs: the C# binding of quav_chat_net's C API (include/quav_chat.h),
// one file to drop into a Unity project (Assets/Plugins) or any .NET
// Standard 2.0 program.
//
// Safe for Unity's Mono and IL2CPP: P/Invoke over blittable records only (no
// delegate is ever handed to native code, nothing is generated at run time,
// no unsafe code). The library file is quav_chat_net.dll on Windows and
// quav_chat_net.so on Linux.
//
// Thread rule (the C API's): call QuavChat from one thread at a time, the
// game's main thread (Update). The library's threads never call back.
//
// Poll every frame into a buffer you keep: QuavChat.Poll fills it without
// allocating; QuavChat.Text turns a returned text into a string (that
// allocates the string). Texts stay valid until the next call of the function
// that returned them: the next Poll for events, the next Status, History,
// Channels or Blocked.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quav.Chat
{
    /// <summary>A text owned by the library: UTF-8 bytes and their length.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QuavChatText
    {
        public IntPtr Bytes;
        public int Length;
    }

    /// <summary>One event (QuavChatEvent in quav_chat.h).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QuavChatEvent
    {
        public QuavChatText Type; // "chat", "system", "status", "error", "nick_ok", "delete", "history"
        public long Id;
        public long Ts; // Unix seconds
        public int Online;
        public QuavChatText Nick;
        public QuavChatText State; // on status events: "connecting", "connected", "disconnected"
        public QuavChatText Text;
        public QuavChatText Code; // error events: the reason's short name, if given
        public long Before; // history: the id the page was asked before
        public int More; // history: 1 when still older lines exist
        public int LineCount; // history: the page's lines, QuavChat.Line(event, i)
        public IntPtr Lines;
        public QuavChatText Channel; // a channel's line: its id; "" for the room
        public QuavChatText To; // whisper: the recipient (Nick is the sender)
        public int Mention; // 1 when the line names the player
    }

    /// <summary>One history line (QuavChatLine in quav_chat.h).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QuavChatLine
    {
        public QuavChatText Type;
        public long Id;
        public long Ts;
        public QuavChatText Nick;
        public QuavChatText Text;
        public QuavChatText Channel;
        public QuavChatText To;
        public int Mention;
    }

    /// <summary>The status snapshot (QuavChatStatus in quav_chat.h).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QuavChatStatus
    {
        public int State; // QuavChat.Disconnected, Connecting or Connected
        public int Online;
        public int UserCount;
        public QuavChatText Nick;
        public QuavChatText LastError;
        public IntPtr Users; // UserCount QuavChatText records: QuavChat.User(status, i)
    }

    /// <summary>One channel of the server's list (QuavChatChannel in quav_chat.h).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct QuavChatChannel
    {
        public QuavChatText Id; // "team:42", "trade"
        public QuavChatText Name; // the display name; the id when the server gave none
        public int Joinable; // 1 for a public channel
        public int Member; // 1 when the player is in it
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct QuavChatOptions
    {
        public IntPtr Nick;
        public IntPtr Client;
        public IntPtr Version;
        public IntPtr Token;
        public int Overlay;
        public int OverlayStartExpanded;
        public int Hotkey;
    }

    /// <summary>The settings of a start; null (or 0 for Hotkey) keeps a setting.</summary>
    public sealed class QuavChatSettings
    {
        public string Nick;
        public string Client;
        public string Version;
        public string Token;
        public bool? Overlay;
        public bool? OverlayStartExpanded;
        public int Hotkey;
    }

    public static class QuavChat
    {
        public const int ApiVersion = 1;

        // Results (the C API's QUAV_CHAT_ values).
        public const int Ok = 1;
        public const int Refused = 0;
        public const int InUse = -1; // the Lua module drives the chat client of this process
        public const int BadArgument = -2;

        // The most entries Channels and Blocked return.
        public const int MaxChannels = 80;
        public const int MaxBlocks = 100;

        // Connection states.
        public const int Disconnected = 0;
        public const int Connecting = 1;
        public const int Connected = 2;

        const string Library = "quav_chat_net";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_api_version();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_start(ref QuavChatOptions options, UIntPtr optionsSize);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_stop();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_send_chat(byte[] text, byte[] channel);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_whisper(byte[] nick, byte[] text);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_join_channel(byte[] channel);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_leave_channel(byte[] channel);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_block(byte[] nick);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_unblock(byte[] nick);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_report(long lineId, byte[] nick, byte[] reason);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_set_nick(byte[] nick);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_request_who();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_request_history(long before, int limit);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_poll([Out] QuavChatEvent[] events, int capacity, UIntPtr eventSize);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_status(out QuavChatStatus status, UIntPtr statusSize);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_history([Out] QuavChatLine[] lines, int capacity, UIntPtr lineSize);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_channels([Out] QuavChatChannel[] channels, int capacity, UIntPtr channelSize);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_blocked([Out] QuavChatText[] nicks, int capacity);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_clear_history();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_overlay_show(int expanded);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_overlay_hide();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        static extern int quav_chat_has_overlay();

        static readonly UIntPtr EventSize = (UIntPtr)Marshal.SizeOf(typeof(QuavChatEvent));
        static readonly UIntPtr LineSize = (UIntPtr)Marshal.SizeOf(typeof(QuavChatLine));
        static readonly UIntPtr StatusSize = (UIntPtr)Marshal.SizeOf(typeof(QuavChatStatus));
        static readonly UIntPtr ChannelSize = (UIntPtr)Marshal.SizeOf(typeof(QuavChatChannel));
        static readonly UIntPtr OptionsSize = (UIntPtr)Marshal.SizeOf(typeof(QuavChatOptions));
        static readonly int TextSize = Marshal.SizeOf(typeof(QuavChatText));

        // Text decoding goes through one buffer that grows to the longest text.
        static byte[] scratch = new byte[1024];

        /// <summary>The library's API version (ApiVersion when the file matches this binding).</summary>
        public static int LibraryApiVersion() { return quav_chat_api_version(); }

        static byte[] Utf8z(string s)
        {
            if (s == null) return null;
            int n = Encoding.UTF8.GetByteCount(s);
            byte[] bytes = new byte[n + 1];
            Encoding.UTF8.GetBytes(s, 0, s.Length, bytes, 0);
            return bytes;
        }

        static int Switch(bool? on) { return on == null ? 0 : on.Value ? 1 : 2; }

        /// <summary>Starts the client (stopping a running one). Ok when its thread started.</summary>
        public static int Start(QuavChatSettings settings)
        {
            byte[][] texts = { Utf8z(settings.Nick), Utf8z(settings.Client), Utf8z(settings.Version), Utf8z(settings.Token) };
            GCHandle[] pins = new GCHandle[texts.Length];
            IntPtr[] pointers = new IntPtr[texts.Length];
            try
            {
                for (int i = 0; i < texts.Length; ++i)
                {
                    if (texts[i] == null) continue;
                    pins[i] = GCHandle.Alloc(texts[i], GCHandleType.Pinned);
                    pointers[i] = pins[i].AddrOfPinnedObject();
                }
                QuavChatOptions o = new QuavChatOptions
                {
                    Nick = pointers[0],
                    Client = pointers[1],
                    Version = pointers[2],
                    Token = pointers[3],
                    Overlay = Switch(settings.Overlay),
                    OverlayStartExpanded = Switch(settings.OverlayStartExpanded),
                    Hotkey = settings.Hotkey,
                };
                return quav_chat_start(ref o, OptionsSize);
            }
            finally
            {
                foreach (GCHandle pin in pins)
                    if (pin.IsAllocated) pin.Free();
            }
        }

        public static int Stop() { return quav_chat_stop(); }

        /// <summary>A line for the room (channel null) or for a channel the player is in.</summary>
        public static int SendChat(string text, string channel = null)
        {
            return text == null ? BadArgument : quav_chat_send_chat(Utf8z(text), Utf8z(channel));
        }

        public static int Whisper(string nick, string text)
        {
            return nick == null || text == null ? BadArgument : quav_chat_whisper(Utf8z(nick), Utf8z(text));
        }

        public static int JoinChannel(string channel) { return channel == null ? BadArgument : quav_chat_join_channel(Utf8z(channel)); }

        public static int LeaveChannel(string channel) { return channel == null ? BadArgument : quav_chat_leave_channel(Utf8z(channel)); }

        /// <summary>Blocks (or unblocks) a player; the server's list then shows in Blocked.</summary>
        public static int Block(string nick) { return nick == null ? BadArgument : quav_chat_block(Utf8z(nick)); }

        public static int Unblock(string nick) { return nick == null ? BadArgument : quav_chat_unblock(Utf8z(nick)); }

        /// <summary>Reports the line with that id (above 0) to the moderators; the reason is cut to 200 characters.</summary>
        public static int ReportLine(long lineId, string reason) { return quav_chat_report(lineId, null, Utf8z(reason)); }

        /// <summary>Reports a player (the server files their newest line).</summary>
        public static int ReportNick(string nick, string reason)
        {
            return nick == null ? BadArgument : quav_chat_report(0, Utf8z(nick), Utf8z(reason));
        }

        public static int SetNick(string nick) { return nick == null ? BadArgument : quav_chat_set_nick(Utf8z(nick)); }

        public static int RequestWho() { return quav_chat_request_who(); }

        /// <summary>Asks for limit lines (1 to 100; 50 for 0) older than the line with id before
        /// (0: the oldest held); the answer is a "history" event.</summary>
        public static int RequestHistory(long before, int limit) { return quav_chat_request_history(before, limit); }

        /// <summary>Moves up to events.Length queued events into events; returns how many (or a negative result).</summary>
        public static int Poll(QuavChatEvent[] events) { return quav_chat_poll(events, events.Length, EventSize); }

        public static int Status(out QuavChatStatus status) { return quav_chat_status(out status, StatusSize); }

        /// <summary>The newest min(lines.Length, 120) history lines, oldest first; returns how many.</summary>
        public static int History(QuavChatLine[] lines) { return quav_chat_history(lines, lines.Length, LineSize); }

        /// <summary>The first min(channels.Length, 80) channels of the server's list; returns how many.</summary>
        public static int Channels(QuavChatChannel[] channels) { return quav_chat_channels(channels, channels.Length, ChannelSize); }

        /// <summary>The first min(nicks.Length, 100) nicknames blocked; returns how many.</summary>
        public static int Blocked(QuavChatText[] nicks) { return quav_chat_blocked(nicks, nicks.Length); }

        public static int ClearHistory() { return quav_chat_clear_history(); }

        public static int OverlayShow(bool expanded) { return quav_chat_overlay_show(expanded ? 1 : 0); }

        public static int OverlayHide() { return quav_chat_overlay_hide(); }

        public static bool HasOverlay() { return quav_chat_has_overlay() != 0; }

        /// <summary>The text as a string (copied; the library's bytes stay its own).</summary>
        public static string Text(QuavChatText text)
        {
            if (text.Bytes == IntPtr.Zero || text.Length <= 0) return "";
            if (scratch.Length < text.Length) scratch = new byte[text.Length];
            Marshal.Copy(text.Bytes, scratch, 0, text.Length);
            return Encoding.UTF8.GetString(scratch, 0, text.Length);
        }

        /// <summary>The i-th user of a status snapshot.</summary>
        public static QuavChatText User(QuavChatStatus status, int i)
        {
            if (i < 0 || i >= status.UserCount) throw new ArgumentOutOfRangeException("i");
            return (QuavChatText)Marshal.PtrToStructure(new IntPtr(status.Users.ToInt64() + (long)i * TextSize), typeof(QuavChatText));
        }

        /// <summary>The i-th line of a history event's page.</summary>
        public static QuavChatLine Line(QuavChatEvent page, int i)
        {
            if (i < 0 || i >= page.LineCount) throw new ArgumentOutOfRangeException("i");
            return (QuavChatLine)Marshal.PtrToStructure(new IntPtr(page.Lines.ToInt64() + (long)i * (long)LineSize), typeof(QuavChatLine));
        }
    }
}
