// Shared by the transcription worker and re-transcribe tests: a host that
// writes down every neighbour call in order, a recording state, and a
// store with a local HTTPS server standing in for the cloud service.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "daemon/transcribing.hpp"
#include "daemon/transcript_io.hpp"
#include "data/config.hpp"
#include "data/db.hpp"
#include "data/murvex_cloud.hpp"
#include "data/store_fixture.hpp"
#include "support/https_server.hpp"
#include "support/wait.hpp"

namespace murvex::testkit {

// Append-only record of neighbour calls, shared with worker threads. entries() returns a copy
// taken under the lock, so a test can compare it while threads keep appending.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        entries_.clear();
    }

private:
    // mutable so that the const entries() can lock it.
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};

// Turns every host side effect into a journal entry such as "alert:<subtitle>:<message>" or
// "paste:<text>", or into a counter. Tests steer its answers through the public fields: bearer,
// paste_outcome, paste_granted and paste_throws.
class FakeHost : public daemon::transcript_io::Host {
public:
    explicit FakeHost(Journal& journal) : journal(journal) {}
    // Reads bearer under mu; a test that resets bearer gets signed-out behaviour from the code
    // under test.
    std::optional<std::string> current_bearer() override {
        std::lock_guard lock(mu);
        return bearer;
    }
    void fetch_allowlisted_async() override { journal.add("fetch_allowlisted"); }
    void notify_user(const std::string& subtitle, const std::string& message) override {
        journal.add("alert:" + subtitle + ":" + message);
    }
    // Counted rather than journaled, so dirty marks do not disturb the order of journal entries
    // that tests compare.
    void set_last_dirty() override { ++dirty; }
    // The text is journaled first, so even a throwing paste leaves its entry. on_pasted receives
    // paste_outcome only when no throw happens, and the return value is paste_granted.
    bool paste_text(const std::string& text, const platform::log::Logger&,
                    const daemon::paste::OnPasted& on_pasted) override {
        journal.add("paste:" + text);
        if (paste_throws) throw std::runtime_error("pasteboard gone");
        if (on_pasted) on_pasted(paste_outcome);
        return paste_granted;
    }
    void report_accessibility_failure() override { journal.add("ax_recovery"); }
    void deliver(const std::string& outcome) override { journal.add("deliver:" + outcome); }
    void play_lost_sound() override { journal.add("lost_sound"); }
    void cue_nothing_pasted(bool overlay_on) override {
        journal.add(std::string("cue_nothing_pasted:") + (overlay_on ? "overlay" : "no_overlay"));
    }
    void cue_silent() override { journal.add("cue_silent"); }
    void cue_signed_out() override { journal.add("cue_signed_out"); }
    void sweep_archive() override { ++sweeps; }

    Journal& journal;
    std::mutex mu;
    std::optional<std::string> bearer = "tok";
    std::string paste_outcome = "green";
    bool paste_granted = true;
    bool paste_throws = false;
    std::atomic<int> dirty{0};
    std::atomic<int> sweeps{0};
};

// Phase changes are journaled as "phase:<name>"; seq (7 by default), lost and no_persist are set
// by tests directly.
class FakeRecording : public daemon::transcribing::RecordingView {
public:
    explicit FakeRecording(Journal& journal) : journal(journal) {}
    std::int64_t record_seq() const override { return seq.load(); }
    std::string phase() const override {
        std::lock_guard lock(mu);
        return phase_;
    }
    // The phase is stored and the lock released before journaling, so mu and the journal's own
    // mutex are never held together.
    void set_phase(const std::string& phase) override {
        {
            std::lock_guard lock(mu);
            phase_ = phase;
        }
        journal.add("phase:" + phase);
    }
    bool capture_lost() const override { return lost; }
    bool suppress_persist() const override { return no_persist; }

    Journal& journal;
    std::atomic<std::int64_t> seq{7};
    bool lost = false;
    bool no_persist = false;
    mutable std::mutex mu;
    std::string phase_ = "transcribing";
};

// The four transcript columns the tests compare. The defaulted == compares all four, while the
// printer below shows only the first three in failure messages.
struct Row {
    std::string text;
    std::optional<std::string> error;
    std::optional<std::string> audio_path;
    std::optional<std::string> app_bundle_id;
    bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.text << " | " << r.error.value_or("null") << " | " << r.audio_path.value_or("null") << "}";
}

class TranscriptionTest : public StoreTest {
protected:
    // Trusts the test certificate authority and points the cloud API URL at the local HTTPS server
    // before the database is created. The free-space hook reports 2^40 bytes (1 TiB) for any path,
    // so the transcribing code always sees ample room.
    void SetUp() override {
        StoreTest::SetUp();
        trust_test_authority();
        use_bundle("com.murvex.app");
        std::filesystem::create_directories(data::config::CONFIG_DIR());
        data::config::update_config(data::config::Json{{"murvex_api_url", server.base_url()}});
        data::db::init_db();
        daemon::transcribing::set_free_bytes_for_testing([](const std::string&) { return 1ull << 40; });
    }
    void TearDown() override {
        // Undone in reverse order: the free-space hook is cleared and cloud connections are closed
        // before the store under them is removed.
        daemon::transcribing::set_free_bytes_for_testing(nullptr);
        data::murvex_cloud::close_connections();
        StoreTest::TearDown();
    }

    // Returns every transcript row in id order. SQL NULL becomes nullopt, so a missing error or
    // audio path stays distinct from an empty string.
    std::vector<Row> rows() {
        SQLite::Database db(data::config::DB_PATH(), SQLite::OPEN_READONLY);
        SQLite::Statement st(db, "SELECT text, error_message, audio_path, app_bundle_id FROM transcripts ORDER BY id");
        std::vector<Row> out;
        auto opt = [&](int i) {
            return st.getColumn(i).isNull() ? std::nullopt : std::optional<std::string>(st.getColumn(i).getString());
        };
        while (st.executeStep()) out.push_back({st.getColumn(0).getString(), opt(1), opt(2), opt(3)});
        return out;
    }

    HttpsServer server;
    // Declared before host, which is built from it, so the journal already exists when FakeHost
    // binds its reference.
    Journal journal;
    // Shared with the sweep threads, which may end after the test.
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(journal);
};

}  // namespace murvex::testkit
