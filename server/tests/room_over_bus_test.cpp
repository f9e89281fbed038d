// The room over a bus that answers nickname claims later, as a cluster's
// does: held hellos and renames, lines sent meanwhile, clients gone before the
// answer, the other nodes' members in the figures, and moderation taken on
// another node.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "admin_commands.h"
#include "history.h"
#include "protocol.h"
#include "room.h"
#include "room_bus.h"
#include "room_fakes.h"
#include "auth_tokens.h"
#include "error_json.h"

namespace quav_server {
namespace {

// Holds every claim until the test answers it; keys are exclusive as on any
// bus. Lines get their ids from a history at once. What the room tells it is
// recorded; presence and moderation of "other nodes" are sent by the test.
class DeferredBus final : public RoomBus {
public:
    // Only the latest listener is kept, and publish_line, delete_line and lose use it unchecked,
    // so a room has to be listening before any of them runs.
    void listen(Listener& listener) override { listener_ = &listener; }
    // The line comes back through on_line before this call returns. Chat is therefore immediate in
    // these tests, and only claims and history pages wait for the test.
    void publish_line(std::int64_t ts, std::string nick, std::string text, std::string) override {
        bool stored = true;
        const HistoryEntry entry = history_.add(ts, std::move(nick), std::move(text), {}, &stored);
        listener_->on_line(entry, stored);
    }
    std::vector<HistoryEntry> recent() const override {
        return {history_.recent().begin(), history_.recent().end()};
    }
    std::size_t history_size() const override { return history_.size(); }
    // Held until answer_pages.
    void history_page(std::int64_t before, std::int64_t after, std::size_t limit, PageDone done) override {
        // The request is stored, not its result: the history is read when answer_pages runs, so a
        // line published in between can still be part of the page.
        pages_.push_back([this, before, after, limit, done] { done(history_.page(before, after, limit)); });
    }
    Deleted delete_line(std::int64_t id) override {
        bool file_ok = true;
        // An unknown id returns here, before the listener hears of a deletion that did not happen.
        if (!history_.erase(id, &file_ok)) {
            return Deleted::no_such_line;
        }
        listener_->on_delete(id);
        return Deleted::yes;
    }
    // Nothing is decided yet. Two claims of one key may wait side by side, and the first one
    // answered with true gets it.
    void claim_nick(const std::string& key, Claimed done) override { pending_.push_back({key, std::move(done)}); }
    void release_nick(const std::string& key) override {
        // Releasing a key twice, or one that was refused or lost, fails the test here. This is how
        // the tests notice a room that loses track of what it holds.
        EXPECT_EQ(held_.erase(key), 1u) << "released without a claim: " << key;
    }
    void claim_account(const std::string& sub, Claimed done) override {
        pending_accounts_.push_back({sub, std::move(done)});
    }
    // Unlike nickname keys, accounts are not tracked as held, so a release is recorded without a
    // check, even for an account whose claim was refused.
    void release_account(const std::string& sub) override { released_accounts.push_back(sub); }
    void set_members(const std::vector<std::string>& nicks) override { members = nicks; }
    // Kept as text so that a test can compare it with a plain string. Nothing is sent back to the
    // listener.
    void publish_moderation(const ModerationEvent& event) override { shared.push_back(describe(event)); }

    // Answers the oldest claim: granted when ok and nobody holds the key.
    void answer(bool ok) {
        ASSERT_FALSE(pending_.empty());
        // The claim leaves the queue before its callback runs, because the callback may claim
        // again at once: a hello refused as Amy asks for Amy2 inside this very call. The queue
        // then holds just the new claim.
        Pending claim = std::move(pending_.front());
        pending_.pop_front();
        // With ok false the insert is skipped and the key stays free. With ok true the insert
        // still fails if the key is already held, so the test cannot grant one key twice.
        const bool granted = ok && held_.insert(claim.key).second;
        claim.done(granted);
    }
    // Answers the oldest account claim; false: a newer session came first.
    void answer_account(bool current) {
        ASSERT_FALSE(pending_accounts_.empty());
        Pending claim = std::move(pending_accounts_.front());
        pending_accounts_.pop_front();
        claim.done(current);
    }
    std::size_t pending_accounts() const { return pending_accounts_.size(); }
    // Another node turned out to hold key too (both gave it out while apart).
    void lose(const std::string& key) {
        // The key goes before the room is told, so a room that then tried to release it would fail
        // the check in release_nick.
        held_.erase(key);
        listener_->on_nick_lost(key);
    }
    void answer_pages() {
        // The list is emptied before the first callback runs. A page requested during an answer
        // waits for the next call and does not grow the vector being walked.
        for (const auto& answer : std::exchange(pages_, {})) {
            answer();
        }
    }
    std::size_t pending() const { return pending_.size(); }
    // Shows the claim that answer() would take next. At least one claim must be waiting.
    const std::string& pending_key() const { return pending_.front().key; }
    const std::set<std::string>& held() const { return held_; }
    // Lets a test speak for the other nodes: a call on the listener reaches the room as news from
    // the bus.
    Listener& room() { return *listener_; }

    std::vector<std::string> members;
    std::vector<std::string> shared; // described moderation events
    std::vector<std::string> released_accounts;

private:
    // One waiting claim: key is a nickname's look-alike key in pending_ and an account's sub in
    // pending_accounts_. With two queues a test can answer the account and see that the name was
    // not asked for earlier.
    struct Pending {
        std::string key;
        Claimed done;
    };
    HistoryStore history_{50};
    Listener* listener_ = nullptr;
    std::deque<Pending> pending_;
    std::deque<Pending> pending_accounts_;
    std::vector<std::function<void()>> pages_;
    std::set<std::string> held_;
};

json hello(const std::string& nick) { return json{{"type", "hello"}, {"nick", nick}}; }
json chat(const std::string& text) { return json{{"type", "chat"}, {"text", text}}; }
json nick(const std::string& name) { return json{{"type", "nick"}, {"nick", name}}; }
json error_of(std::string_view text) { return testing::error_json(text); }

std::vector<std::string> types_of(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const json& line : lines) {
        // A line without a type gives an empty string, so the comparison fails with a readable
        // list and no exception is thrown.
        out.push_back(line.value("type", ""));
    }
    return out;
}

class RoomOverBusTest : public ::testing::Test {
protected:
    testing::FakeClock clock;
    testing::RecordingOutlet out;
    DeferredBus bus;
    std::vector<std::string> logs;
    Moderation moderation{clock};
    WordFilter filter;
    Counters counters;
    // The room takes references to the members above, so it is declared last: it is built after
    // them and destroyed before them.
    Room room{RoomConfig{}, {moderation, filter, counters}, bus, clock, out,
              [this](const std::string& text) { logs.push_back(text); }};

    void send(ClientId id, const json& message) { room.receive(id, to_line(message)); }
    // Connects id, says hello and grants its claim; the welcome.
    json join(ClientId id, const std::string& name, const std::string& address = "198.51.100.1") {
        room.connect(id, address, 40000);
        send(id, hello(name));
        // Answers the oldest claim, whoever made it. Another client's claim still waiting at this
        // point would be granted in place of this one.
        bus.answer(true);
        const std::vector<json> lines = out.take(id);
        EXPECT_EQ(types_of(lines), std::vector<std::string>{"welcome"});
        // If no welcome came, the expectation above has already failed; a null value avoids
        // calling front() on an empty vector.
        return lines.empty() ? json() : lines.front();
    }
};

TEST_F(RoomOverBusTest, AHelloWaitsForItsClaimAndARefusedNameIsNumbered) {
    room.connect(1);
    send(1, hello("Amy"));
    EXPECT_FALSE(room.joined(1));
    EXPECT_TRUE(out.take(1).empty()) << "no welcome before the answer";
    // The claim carries the look-alike key and not the spelling, so names that share a key exclude
    // each other across nodes.
    EXPECT_EQ(bus.pending_key(), look_alike_key("Amy"));

    bus.answer(false); // held on another node
    // The refusal led to the next claim within the same answer() call. The client is told nothing
    // about the names tried on the way.
    ASSERT_EQ(bus.pending(), 1u);
    EXPECT_EQ(bus.pending_key(), look_alike_key("Amy2"));
    EXPECT_TRUE(out.take(1).empty());
    bus.answer(true);
    const std::vector<json> lines = out.take(1);
    ASSERT_EQ(types_of(lines), std::vector<std::string>{"welcome"});
    EXPECT_EQ(lines[0]["nick"], "Amy2");
    EXPECT_EQ(room.nick_of(1), "Amy2");
    // The members list carries the nickname as shown, while the held set has its look-alike key.
    EXPECT_EQ(bus.members, std::vector<std::string>{"Amy2"});
    EXPECT_EQ(bus.held(), std::set<std::string>{look_alike_key("Amy2")});
}

// With join tokens a hello claims its account before its name, its lines
// held all the while; a session whose account signed in on another node is
// displaced, as on one node.
TEST_F(RoomOverBusTest, AccountClaimsHoldTheHelloAndDisplaceTheOlderSession) {
    const TokenVerifier verifier{{testing::kKey}};
    RoomConfig config;
    config.auth = &verifier;
    // A second room on the fixture's bus. The bus keeps one listener, so from here on bus.room()
    // is this room and no longer the fixture's.
    Room accounts_room{config, {moderation, filter, counters}, bus, clock, out, [](const std::string&) {}};
    const auto hello_of = [&](ClientId id, const std::string& sub) {
        accounts_room.connect(id);
        // Each account gets a name of its own, u1 gives amyu1, so that no nickname claim here can
        // clash with another.
        const std::string token = testing::sign(testing::kKey, testing::payload(sub, "amy" + sub, clock.unix + 60));
        accounts_room.receive(id, to_line(json{{"type", "hello"}, {"token", token}}));
    };

    hello_of(1, "u1");
    // Sent before either claim is answered. The line has to survive both waits and may come out
    // only after the welcome.
    accounts_room.receive(1, to_line(chat("一")));
    EXPECT_EQ(bus.pending_accounts(), 1u);
    EXPECT_EQ(bus.pending(), 0u) << "the name waits for the account";
    EXPECT_TRUE(out.take(1).empty());
    bus.answer_account(true);
    ASSERT_EQ(bus.pending(), 1u);
    EXPECT_TRUE(out.take(1).empty());
    bus.answer(true);
    const std::vector<json> lines = out.take(1);
    ASSERT_EQ(types_of(lines), (std::vector<std::string>{"welcome", "chat"}));
    EXPECT_EQ(lines[1]["text"], "一");

    bus.room().on_account_displaced("u1");
    EXPECT_EQ(out.take(1), std::vector<json>{error_of(kErrSignedInElsewhere)});
    EXPECT_EQ(out.closed[1], "account signed in elsewhere");
    EXPECT_FALSE(accounts_room.joined(1));
    // The displaced session gives its account back although another node has it now; the bus is
    // left to sort that out.
    EXPECT_EQ(bus.released_accounts, std::vector<std::string>{"u1"});

    // A newer session elsewhere came first: this one is the displaced one.
    hello_of(2, "u2");
    // The refusal closes the client before any nickname is claimed, and the account is released
    // all the same, as the list at the end shows.
    bus.answer_account(false);
    EXPECT_EQ(out.take(2), std::vector<json>{error_of(kErrSignedInElsewhere)});
    EXPECT_EQ(bus.pending(), 0u);
    // Gone before the answer: released, and the answer does nothing.
    hello_of(3, "u3");
    accounts_room.disconnect(3);
    // The account was released at the disconnect. A late yes must not go on to claim a name for a
    // client that is gone, because nobody would ever release it.
    bus.answer_account(true);
    EXPECT_EQ(bus.pending(), 0u);
    EXPECT_TRUE(out.take(3).empty());
    EXPECT_EQ(bus.released_accounts, (std::vector<std::string>{"u1", "u2", "u3"}));
    EXPECT_TRUE(bus.held().empty());
}

TEST_F(RoomOverBusTest, AHelloRefusedEveryNameGetsTakenAndIsClosed) {
    room.connect(1);
    send(1, hello("amy"));
    // Each refusal but the last brings a new claim, and answer() fails when none is waiting. The
    // loop and the check after it together prove that exactly kHelloClaims names are tried.
    for (std::size_t i = 0; i < kHelloClaims; ++i) {
        bus.answer(false);
    }
    EXPECT_EQ(bus.pending(), 0u);
    EXPECT_EQ(out.take(1), std::vector<json>{error_of(kErrNickTaken)});
    EXPECT_EQ(out.closed[1], "nick claims refused");
    EXPECT_FALSE(room.joined(1));
    EXPECT_TRUE(bus.held().empty());
}

TEST_F(RoomOverBusTest, LinesSentDuringAClaimAreHandledInOrderAfterIt) {
    join(2, "bob");
    room.connect(1);
    send(1, hello("amy"));
    send(1, chat("一"));
    // When this held rename is replayed it starts a claim of its own, so the lines behind it must
    // stay held for a second time. Handled at once, 二 would go out under the old name.
    send(1, nick("ann"));
    send(1, chat("二"));
    send(1, json{{"type", "who"}});
    EXPECT_TRUE(out.take(1).empty());
    EXPECT_TRUE(out.take(2).empty());

    bus.answer(true); // amy joins, says 一, then waits for ann
    EXPECT_EQ(types_of(out.take(1)), (std::vector<std::string>{"welcome", "chat"}));
    std::vector<json> to_bob = out.take(2);
    ASSERT_EQ(types_of(to_bob), (std::vector<std::string>{"system", "chat"}));
    EXPECT_EQ(to_bob[1]["nick"], "amy");
    EXPECT_EQ(to_bob[1]["text"], "一");

    bus.answer(true); // ann: the rest follows under the new name
    const std::vector<json> to_ann = out.take(1);
    ASSERT_EQ(types_of(to_ann), (std::vector<std::string>{"nick_ok", "system", "chat", "presence"}));
    EXPECT_EQ(to_ann[2]["nick"], "ann");
    EXPECT_EQ(to_ann[2]["text"], "二");
    EXPECT_EQ(to_ann[3]["users"], json({"ann", "bob"})) << "in connection order";
    // The key of amy is gone: a granted rename frees the old key, which would otherwise stay
    // blocked for the whole cluster.
    EXPECT_EQ(bus.held(), (std::set<std::string>{look_alike_key("bob"), look_alike_key("ann")}));
}

TEST_F(RoomOverBusTest, ARefusedRenameGetsTakenAndKeepsTheName) {
    join(1, "amy");
    send(1, nick("bob"));
    // Held while the rename is undecided, then sent under the old name. It must follow the error,
    // so that the client sees its lines in the order they were handled.
    send(1, chat("还是我"));
    bus.answer(false);
    const std::vector<json> lines = out.take(1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], error_of(kErrNickTaken));
    EXPECT_EQ(lines[1]["nick"], "amy");
    // The old key is kept until the answer. Released at the request, it could go to someone else
    // and leave a refused client with no name to fall back on.
    EXPECT_EQ(bus.held(), std::set<std::string>{look_alike_key("amy")});
}

TEST_F(RoomOverBusTest, AClientWhoseKeyWentToAnotherNodeIsRenamedAsOnAClash) {
    join(1, "amy");
    join(2, "bob");
    // Drops the notice of bob's arrival, so that the lines taken below come from the forced rename
    // alone.
    out.take(1);
    bus.lose(look_alike_key("amy"));
    ASSERT_EQ(bus.pending(), 1u);
    // The room claims a replacement by itself. The number rises with each refusal, amy2 and then
    // amy3, and the client stays connected throughout.
    EXPECT_EQ(bus.pending_key(), look_alike_key("amy2"));
    bus.answer(false); // held on another node too
    EXPECT_EQ(bus.pending_key(), look_alike_key("amy3"));
    bus.answer(true);
    const std::vector<json> lines = out.take(1);
    ASSERT_EQ(types_of(lines), (std::vector<std::string>{"nick_ok", "system"}));
    EXPECT_EQ(lines[0]["nick"], "amy3");
    EXPECT_EQ(room.nick_of(1), "amy3");
    EXPECT_EQ(bus.held(), (std::set<std::string>{look_alike_key("amy3"), look_alike_key("bob")}))
        << "the lost key is not released: it is not this node's";
    EXPECT_EQ(bus.members, (std::vector<std::string>{"amy3", "bob"}));

    bus.lose(look_alike_key("nobody"));
    EXPECT_EQ(bus.pending(), 0u) << "no client of that key: nothing to do";
}

TEST_F(RoomOverBusTest, AChangeOfCaseNeedsNoClaim) {
    join(1, "amy");
    send(1, nick("Amy"));
    // Both spellings share one key, which this client already holds. A claim would be refused
    // because of the client's own key, so the room must rename without asking.
    EXPECT_EQ(bus.pending(), 0u);
    EXPECT_EQ(types_of(out.take(1)), (std::vector<std::string>{"nick_ok", "system"}));
    EXPECT_EQ(bus.held(), std::set<std::string>{look_alike_key("Amy")});
}

TEST_F(RoomOverBusTest, AClientGoneBeforeTheAnswerLeavesNoKeyHeld) {
    // Each case leaves while a claim is waiting. The flags choose which claim it is, how the
    // client goes and what the late answer says.
    struct Case {
        const char* name;
        bool rename; // else a hello
        bool kicked; // else disconnected
        bool granted;
    };
    const Case cases[] = {
        {"hello, disconnect, granted", false, false, true},
        {"hello, disconnect, refused", false, false, false},
        {"rename, disconnect, granted", true, false, true},
        {"rename, kicked, granted", true, true, true},
        {"rename, kicked, refused", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingOutlet outlet;
        DeferredBus fresh_bus;
        // A new room and bus for each case keep keys, members and counts from one case out of the
        // next; moderation, filter and counters are shared.
        Room fresh(RoomConfig{}, {moderation, filter, counters}, fresh_bus, clock, outlet, [](const std::string&) {});
        fresh.connect(1);
        fresh.receive(1, to_line(hello("amy")));
        if (c.rename) {
            // Grants amy, so that the claim left waiting is the one for ann. The client then holds
            // one key and awaits another, and neither may remain.
            fresh_bus.answer(true);
            fresh.receive(1, to_line(nick("ann")));
        }
        // This line is held when the client goes, and has to be dropped with it rather than
        // replayed by the answer.
        fresh.receive(1, to_line(chat("留下")));
        if (c.kicked) {
            EXPECT_TRUE(fresh.expel(1, Error::kicked, "kicked by admin"));
        } else {
            fresh.disconnect(1);
        }
        // Leaving does not withdraw the claim: the bus still owes an answer. If it is yes, the key
        // becomes held at that moment and the room must release it straight away.
        ASSERT_EQ(fresh_bus.pending(), 1u);
        // Forgets what was sent up to the departure. The map must then stay without any entry, so
        // even one line caused by the late answer would show.
        outlet.clear();
        fresh_bus.answer(c.granted);
        EXPECT_TRUE(fresh_bus.held().empty());
        EXPECT_TRUE(outlet.lines.empty());
        EXPECT_EQ(fresh.online(), 0u);
        EXPECT_TRUE(fresh_bus.members.empty());
    }
}

TEST_F(RoomOverBusTest, AClaimAnsweredAfterTheRoomIsGoneOnlyFreesTheKey) {
    // Declared outside the block so that it outlives the room and can answer a claim whose room
    // has been destroyed.
    DeferredBus lasting;
    {
        Room brief(RoomConfig{}, {moderation, filter, counters}, lasting, clock, out, [](const std::string&) {});
        brief.connect(1);
        brief.receive(1, to_line(hello("amy")));
    }
    // The callback may not touch the room any more, yet it has to hand the key back to the bus:
    // the grant has just made it held, and nobody else is left to release it.
    lasting.answer(true);
    EXPECT_TRUE(lasting.held().empty());
}

TEST_F(RoomOverBusTest, APageThatComesLaterReachesOnlyAClientStillThere) {
    join(1, "amy");
    join(2, "bob");
    for (const ClientId id : {1, 2}) {
        send(id, json{{"type", "features"}, {"features", {"history"}}});
    }
    send(1, chat("一"));
    out.clear();
    for (const ClientId id : {1, 2}) {
        // Both requests are now waiting in the bus. One client leaves before the answer and the
        // other stays, so a single answer_pages covers both outcomes.
        send(id, json{{"type", "history"}, {"limit", 10}});
    }
    EXPECT_TRUE(out.take(1).empty()) << "nothing before the bus answers";
    room.disconnect(2);
    // Removes the news of bob's departure, leaving the page as the only line amy can receive.
    out.clear();
    bus.answer_pages();
    const std::vector<json> page = out.take(1);
    ASSERT_EQ(types_of(page), std::vector<std::string>{"history"});
    EXPECT_EQ(page[0]["lines"].size(), 1u);
    EXPECT_TRUE(out.take(2).empty()) << "bob left before his page came";
}

TEST_F(RoomOverBusTest, APageAnsweredAfterTheRoomIsGoneIsDropped) {
    testing::RecordingOutlet quiet;
    DeferredBus lasting;
    {
        Room gone(RoomConfig{}, {moderation, filter, counters}, lasting, clock, quiet, [](const std::string&) {});
        gone.connect(1);
        gone.receive(1, to_line(hello("amy")));
        lasting.answer(true);
        gone.receive(1, R"({"type":"features","features":["history"]})");
        gone.receive(1, R"({"type":"history"})");
        // Clears the welcome and other earlier lines, so anything found at the end was sent by the
        // late page.
        quiet.clear();
    }
    // The stored callback runs after its room is destroyed, so it has to notice that without
    // reading from the room.
    lasting.answer_pages();
    EXPECT_TRUE(quiet.take(1).empty());
}

TEST_F(RoomOverBusTest, HeldLinesAreBounded) {
    room.connect(1);
    send(1, hello("amy"));
    // Three more than the limit. Those three pings get no reply and show only in the counter,
    // while the held ones are answered after the welcome, which makes 1 + kHeldLines lines.
    for (std::size_t i = 0; i < kHeldLines + 3; ++i) {
        send(1, json{{"type", "ping"}, {"ts", 1}});
    }
    bus.answer(true);
    const std::vector<json> lines = out.take(1);
    ASSERT_EQ(lines.size(), 1 + kHeldLines);
    EXPECT_EQ(lines.back()["type"], "pong");
    EXPECT_EQ(counters.lines_rejected.at("held too long"), 3u);
}

TEST_F(RoomOverBusTest, HeldLinesAreBoundedInBytesAndAChatBeyondIsRefused) {
    room.connect(1);
    send(1, hello("amy"));
    // Four such texts, each with a digit added, end 396 bytes below kHeldBytes, and the JSON
    // around them takes only part of that. A fifth chat cannot fit, but a short who still does.
    const std::string big(kHeldBytes / 4 - 100, 'x');
    for (int i = 0; i < 6; ++i) {
        send(1, chat(big + std::to_string(i)));
    }
    send(1, json{{"type", "who"}}); // still fits
    // The refusals come at once, while the claim is still waiting, so the sender knows these chats
    // are lost.
    EXPECT_EQ(out.take(1), std::vector<json>(2, error_of(kErrChatTooFast))) << "the fifth and sixth";
    bus.answer(true);
    const std::vector<json> lines = out.take(1);
    ASSERT_EQ(types_of(lines), (std::vector<std::string>{"welcome", "error", "error", "error", "error", "presence"}));
    EXPECT_EQ(lines[1], error_of(kErrChatTooLong)) << "the four held, replayed";
    // Only the two chats that did not fit are counted here. The four refused on replay had been
    // held properly and failed for their length.
    EXPECT_EQ(counters.lines_rejected.at("held too long"), 2u);
}

TEST_F(RoomOverBusTest, OtherNodesMembersCountInEveryFigure) {
    join(1, "amy");
    // The list may or may not name this node's own members.
    for (const std::vector<std::string>& told :
         {std::vector<std::string>{"amy", "zed", "yan"}, std::vector<std::string>{"zed", "yan"}}) {
        SCOPED_TRACE(told.size());
        // The first list has three names with amy among them, the second two without her. Both
        // must give 3 online: a member of this node who is named in the list is not counted twice.
        bus.room().on_presence(told.size(), told);
        // Moves past the presence interval, so that silence in the second round is due to
        // unchanged members and not to the pacing of pushes.
        clock.ms += kPresenceIntervalMs;
        room.send_presence();
        const std::vector<json> figures{{{"type", "presence"}, {"online", 3}, {"users", {"amy", "zed", "yan"}}}};
        // A change of the other nodes' members is pushed; the same members
        // told again are not.
        EXPECT_EQ(out.take(1), told.size() == 3 ? figures : std::vector<json>{});
        send(1, json{{"type", "who"}});
        EXPECT_EQ(out.take(1), figures);
    }
    const json welcome = join(2, "bob");
    // Two members here and two elsewhere. The list names this node's own first, then the others in
    // the order they were told.
    EXPECT_EQ(welcome["online"], 4);
    EXPECT_EQ(welcome["users"], json({"amy", "bob", "zed", "yan"}));
    const std::vector<json> to_amy = out.take(1);
    ASSERT_EQ(to_amy.size(), 1u);
    EXPECT_EQ(to_amy[0]["online"], 4);
    // The bus is told only this node's own members. Passing on zed and yan would make other nodes
    // count them again.
    EXPECT_EQ(bus.members, (std::vector<std::string>{"amy", "bob"}));
    EXPECT_EQ(room.online(), 2u) << "this node's own";

    // More online than listed (a list cut short): the count is kept.
    bus.room().on_presence(9, {"zed"});
    clock.ms += kPresenceIntervalMs;
    room.send_presence();
    send(2, json{{"type", "who"}});
    // Nine elsewhere plus two here give 11, though only three names are known, so the figure
    // cannot be taken from the length of the list.
    const json figures{{"type", "presence"}, {"online", 11}, {"users", {"amy", "bob", "zed"}}};
    EXPECT_EQ(out.take(2), std::vector<json>({figures, figures})) << "pushed, then the answer to who";
    room.disconnect(1);
    const std::vector<json> left = out.take(2);
    ASSERT_EQ(left.size(), 1u);
    // With amy gone one member is left here, and the nine reported elsewhere still count: 1 + 9.
    EXPECT_EQ(left[0]["online"], 10);
}

TEST_F(RoomOverBusTest, ALineFromAnotherNodeReachesEveryoneHere) {
    join(1, "amy");
    join(2, "bob");
    out.clear();
    // Goes straight to the listener, past the bus's history, so the id 7 and the time have to
    // reach the clients exactly as they came.
    bus.room().on_line({7, 1700000000, "zed", "远方"}, true);
    for (const ClientId id : {ClientId{1}, ClientId{2}}) {
        EXPECT_EQ(out.take(id), std::vector<json>({json::parse(chat_line({7, 1700000000, "zed", "远方"}))}));
    }
}

TEST_F(RoomOverBusTest, ModerationFromAnotherNodeAppliesHereAndIsNotPassedOn) {
    join(1, "amy", "198.51.100.1");
    join(2, "bob", "198.51.100.2");
    // Shares bob's address, so one address ban must close both clients. dan has an address of his
    // own, which leaves him for the ban by nickname.
    join(3, "cat", "198.51.100.2");
    join(4, "dan", "198.51.100.4");
    out.clear();
    using Kind = ModerationEvent::Kind;

    // The target is spelled unlike the client's name and must still match. The 5 is in minutes and
    // returns in the text the muted client gets.
    bus.room().on_moderation({Kind::mute, "AMY", 5, {}});
    send(1, chat("嗨"));
    EXPECT_EQ(out.take(1), std::vector<json>{error_of(muted_text(5))});
    bus.room().on_moderation({Kind::unmute, "amy", 0, {}});
    send(1, chat("嗨"));
    EXPECT_EQ(types_of(out.take(1)), std::vector<std::string>{"chat"});

    bus.room().on_moderation({Kind::kick, "amy", 0, "spam"});
    EXPECT_EQ(out.closed[1], "kicked by admin");
    // One kind serves both forms of ban: an address closes every client connected from it, and
    // anything else is taken as a nickname, as with dan below.
    bus.room().on_moderation({Kind::ban, "198.51.100.2", 60, "flood"});
    EXPECT_EQ(out.closed[2], "banned address");
    EXPECT_EQ(out.closed[3], "banned address");
    bus.room().on_moderation({Kind::ban, "dan", 0, {}});
    EXPECT_EQ(out.closed[4], "banned nick");
    EXPECT_EQ(room.online(), 0u);

    // The ban outlives the clients it closed: a new connection from the address is closed before
    // it says hello.
    room.connect(5, "198.51.100.2", 40000);
    EXPECT_EQ(out.closed[5], "banned address");
    // Both bans must be lifted for the join below, which uses the banned address and the banned
    // nickname together.
    bus.room().on_moderation({Kind::unban, "198.51.100.2", 0, {}});
    bus.room().on_moderation({Kind::unban, "dan", 0, {}});
    join(6, "dan", "198.51.100.2");
    EXPECT_TRUE(room.joined(6));

    // With no accounts here, an action for the node that knows one is left alone.
    bus.room().on_moderation({Kind::kick, "dan", 0, {}, false, true});
    EXPECT_TRUE(room.joined(6));
    bus.room().on_moderation({Kind::kick, "nobody", 0, {}}); // not here: nothing
    bus.room().on_moderation({static_cast<Kind>(99), "dan", 0, {}}); // not a kind: nothing
    EXPECT_TRUE(room.joined(6));
    // An event taken from another node is applied and goes no further. Published again, it would
    // travel between the nodes without end.
    EXPECT_TRUE(bus.shared.empty());
}

TEST_F(RoomOverBusTest, AdminActionsArePassedToTheOtherNodes) {
    AdminCommands admin{room, moderation, counters, [](const std::string&) {}, [] { return AdminCommands::ReloadResult{}; }};
    join(1, "Amy");
    // Makes zed known as a member elsewhere. That is what separates kick zed, which is passed on,
    // from kick nobody, which is refused and not shared.
    bus.room().on_presence(1, {"zed"});
    struct Case {
        const char* command;
        const char* answer_start;
        const char* shared; // "" for nothing
    };
    // The rows run in order against one room and build on each other. The second unmute finds
    // nothing to lift here but is shared anyway, since another node may still have the mute. The
    // last ban comes after amy was kicked, so it carries the name as typed and not the spelling
    // Amy.
    const Case cases[] = {
        {"mute amy 5", "ok muted \"Amy\"", "mute \"Amy\" for 5 minutes"},
        {"unmute amy", "ok unmuted", "unmute \"Amy\""},
        {"unmute amy", "error", "unmute \"Amy\""},
        {"ban 2001:DB8::1 0 spam", "ok banned address \"2001:db8::1\"", "ban \"2001:db8::1\" until lifted (spam)"},
        {"unban 2001:db8::1", "ok unbanned", "unban \"2001:db8::1\""},
        {"kick zed 吵", "ok kick of \"zed\" passed to the other nodes", "kick \"zed\" (吵)"},
        {"kick nobody", "error nobody online", ""},
        {"who", "ok 1 online", ""},
        {"kick amy", "ok kicked \"Amy\"", "kick \"Amy\""},
        {"ban amy 10", "ok banned nick \"amy\"", "ban \"amy\" for 10 minutes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Each row is judged by its own events only.
        bus.shared.clear();
        const std::string answer = admin.execute(c.command);
        // Compares just the start of the answer, so the rest of its wording is free to change.
        EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << answer;
        // Compares the whole list, so an action passed on twice fails just like one not passed on
        // at all.
        EXPECT_EQ(bus.shared, std::string(c.shared).empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.shared});
    }
}

} // namespace
} // namespace quav_server
