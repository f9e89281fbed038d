// Every refusal the server sends a client as an error line: one table of its
// code (a short ASCII name a game can test), its text (what the player reads)
// and whether it is final (a reconnect cannot mend it, so a client stops
// retrying for this run). docs/protocol.md lists the same rows with what a
// game should do about each.
//
// A new refusal is a new row (and a new Error) here, never a bare text at the
// place that sends it. Texts that carry a figure or a moderator's reason are
// built from the row's text by the functions below.
//
// No state; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quav_server {

inline constexpr std::string_view kErrChatEmpty = "消息不能为空";
inline constexpr std::string_view kErrChatTooLong = "消息太长了（最多 500 个字母或 341 个汉字）";
inline constexpr std::string_view kErrChatTooFast = "发送太快了，请稍后再试";
inline constexpr std::string_view kErrChatFiltered = "消息包含不允许的词语";
inline constexpr std::string_view kErrChatRepeated = "请不要重复发送相同的内容";
inline constexpr std::string_view kErrMuted = "你已被禁言";
inline constexpr std::string_view kErrNickEmpty = "昵称不能为空";
inline constexpr std::string_view kErrNickTooLong = "昵称太长了（最多 24 个字）";
inline constexpr std::string_view kErrNickTaken = "昵称已被占用";
inline constexpr std::string_view kErrNickTooFast = "改名太频繁了，请稍后再试";
inline constexpr std::string_view kErrNickFiltered = "昵称包含不允许的词语";
inline constexpr std::string_view kErrNickByAccount = "昵称由游戏账号决定";
inline constexpr std::string_view kErrAuthFailed = "身份验证失败";
inline constexpr std::string_view kErrAuthExpired = "登录已过期，请重新进入游戏";
inline constexpr std::string_view kErrSignedInElsewhere = "你的账号已在别处登录";
inline constexpr std::string_view kErrKicked = "你已被管理员移出聊天室";
inline constexpr std::string_view kErrBanned = "你已被禁止进入聊天室";
inline constexpr std::string_view kErrHistoryTooFast = "加载历史消息太频繁了，请稍后再试";
inline constexpr std::string_view kErrServerFull = "服务器已满，请稍后再试";
inline constexpr std::string_view kErrAddressFull = "来自你的地址的连接太多了，请稍后再试";
inline constexpr std::string_view kErrAddressTooFast = "连接太频繁了，请稍后再试";
inline constexpr std::string_view kErrNotMember = "你不在这个频道";
inline constexpr std::string_view kErrNoChannel = "没有这个频道";
inline constexpr std::string_view kErrChannelLocked = "游戏频道不能自行加入或退出";
inline constexpr std::string_view kErrTooManyChannels = "加入的频道太多了（最多 16 个）";
inline constexpr std::string_view kErrOffline = "对方不在线";
inline constexpr std::string_view kErrNoWhisper = "对方的客户端不支持私聊";
inline constexpr std::string_view kErrTooManyBlocks = "最多只能屏蔽 100 人";

enum class Error : std::uint8_t {
    chat_empty,
    chat_too_long,
    chat_too_fast,
    chat_filtered,
    chat_repeated,
    muted,
    nick_empty,
    nick_too_long,
    nick_taken,
    nick_too_fast,
    nick_filtered,
    nick_by_account,
    auth_failed,
    auth_expired,
    signed_in_elsewhere,
    kicked,
    banned,
    history_too_fast,
    server_full,
    address_full,
    address_too_fast,
    not_member,
    no_channel,
    channel_locked,
    too_many_channels,
    offline,
    no_whisper,
    too_many_blocks,
};

struct ErrorRow {
    Error error;
    std::string_view code;
    std::string_view text;
    bool final;
};

// In the order of Error, one row each.
inline constexpr ErrorRow kErrors[] = {
    {Error::chat_empty, "empty", kErrChatEmpty, false},
    {Error::chat_too_long, "too_long", kErrChatTooLong, false},
    {Error::chat_too_fast, "rate_limited", kErrChatTooFast, false},
    {Error::chat_filtered, "filtered", kErrChatFiltered, false},
    {Error::chat_repeated, "duplicate", kErrChatRepeated, false},
    {Error::muted, "muted", kErrMuted, false},
    {Error::nick_empty, "nick_invalid", kErrNickEmpty, false},
    {Error::nick_too_long, "nick_invalid", kErrNickTooLong, false},
    {Error::nick_taken, "nick_taken", kErrNickTaken, false},
    {Error::nick_too_fast, "rate_limited", kErrNickTooFast, false},
    {Error::nick_filtered, "filtered", kErrNickFiltered, false},
    {Error::nick_by_account, "nick_locked", kErrNickByAccount, false},
    {Error::auth_failed, "auth_failed", kErrAuthFailed, true},
    {Error::auth_expired, "token_expired", kErrAuthExpired, true},
    {Error::signed_in_elsewhere, "displaced", kErrSignedInElsewhere, true},
    {Error::kicked, "kicked", kErrKicked, true},
    {Error::banned, "banned", kErrBanned, true},
    {Error::history_too_fast, "rate_limited", kErrHistoryTooFast, false},
    {Error::server_full, "server_full", kErrServerFull, false},
    {Error::address_full, "too_many_connections", kErrAddressFull, false},
    {Error::address_too_fast, "too_many_connections", kErrAddressTooFast, false},
    {Error::not_member, "not_member", kErrNotMember, false},
    {Error::no_channel, "no_channel", kErrNoChannel, false},
    {Error::channel_locked, "channel_locked", kErrChannelLocked, false},
    {Error::too_many_channels, "too_many_channels", kErrTooManyChannels, false},
    {Error::offline, "offline", kErrOffline, false},
    {Error::no_whisper, "no_whisper", kErrNoWhisper, false},
    {Error::too_many_blocks, "too_many_blocks", kErrTooManyBlocks, false},
};

const ErrorRow& error_row(Error error);

// The error line of the row: {"type":"error","text":..,"code":..} with
// "final":true on a final row; text, when not empty, is a text built for
// this case in place of the row's.
std::string error_line(Error error, std::string_view text = {});

// "你已被禁言（剩余 N 分钟）"
std::string muted_text(std::int64_t minutes);
// The row's text, then "：REASON" when a moderator gave one; the reason is
// cleaned and cut so that the whole text stays within a chat text's limits.
std::string with_reason(Error error, std::string_view reason);

} // namespace quav_server
