#pragma once

// A scripted stand-in for the hidapi backend. It implements hidapi.h, so code
// linked against it instead of the real backend runs unchanged; the functions
// below script what the "devices" do and report what the code under test did.
// Every function here is thread-safe.
//
// It also holds the code under test to hidapi's contract, and records every
// breach of it:
// - hid_exit while a handle is open;
// - any call on a handle (hid_close included) while a read or write on it is
//   in flight, or after its hid_close;
// - two of the calls on hidapi's process-wide state (hid_init, hid_exit,
//   hid_enumerate, hid_free_enumeration, hid_open, hid_open_path, hid_close)
//   under way at once, from whatever threads.
// A test takes them with take_breaches() and fails on any; a process that
// ends with breaches nobody took prints them and exits with status 1.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake_hidapi {

// Handles opened by identifiers (hid_open) belong to this key.
inline const std::string by_identifiers = "<opened by identifiers>";

// How long the waits below wait for a state before they give up: generous,
// since the tests run on loaded machines too.
constexpr std::chrono::milliseconds state_timeout{10000};

struct interface_entry
{
    std::optional<std::string> path; // nullopt: the entry has no path
    int interface_number = -1;
    unsigned short usage_page = 0xff00;
    unsigned short usage = 0x1;
    unsigned short vendor_id = 0x303A;
    unsigned short product_id = 0x822B;
    // nullopt: hidapi's entry has a null serial_number, as for a device that
    // reports none.
    std::optional<std::wstring> serial_number = std::nullopt;
};

struct read_step
{
    enum kind_t { data, timeout, error } kind = timeout;
    std::vector<unsigned char> bytes;

    static read_step report(std::vector<unsigned char> bytes) { return {data, std::move(bytes)}; }
    static read_step timed_out() { return {timeout, {}}; }
    static read_step failed() { return {error, {}}; }
};

// Called for every read on a device key instead of its script, outside the
// fake's lock: returns what hid_read_timeout returns, having filled buf.
using read_source = std::function<int(unsigned char* buf, std::size_t length, int timeout_ms)>;

struct write_record
{
    int handle = 0; // 1 for the first handle opened since reset(), and so on
    std::string key;
    std::vector<unsigned char> bytes;
    int result = 0;
};

// One read or write on a handle, as the fake saw it. Stamps are taken with
// std::chrono::steady_clock on entry and on return.
struct call_record
{
    enum kind_t { read, write } kind = read;
    int handle = 0;
    std::size_t length = 0; // the length argument
    int timeout_ms = 0;     // reads: the timeout argument
    bool returned = false;
    int result = 0;         // once returned
    std::chrono::steady_clock::time_point begun, ended;
};

struct counts
{
    int init = 0, exit = 0;
    int enumerate = 0, free_enumeration = 0;
    int open = 0, open_path = 0, close = 0;
    int set_nonblocking = 0;
    long long reads = 0;
    int writes = 0;
    int overlaps = 0; // a call on a handle beside a read or write on it
    // Two calls at once among those that touch hidapi's process-wide state:
    // init, exit, enumerate, free_enumeration, open, open_path, close.
    int global_overlaps = 0;
    int open_handles = 0;
    int unfreed_enumerations = 0;
    long long unrecorded_calls = 0; // reads and writes past the call log's limit
};

// Back to no devices, empty scripts, no holds, zero counts. Breaches stay.
void reset();

// The breaches of hidapi's contract not yet taken, in the order they
// happened, each a line saying what was called while what was under way.
std::vector<std::string> breaches();
// The same, forgetting them: a test that checks them takes them.
std::vector<std::string> take_breaches();

void set_init_result(int result);
void set_interfaces(std::vector<interface_entry> list);
// hid_open_path of this path returns null.
void fail_open(const std::string& path);
// Whether hid_open (by identifiers) succeeds; by default it does.
void set_open_by_identifiers(bool succeeds);

// Reads on handles of this key consume these steps in order; when none is
// left a read waits for a new step up to its timeout, then returns 0.
void push_reads(const std::string& key, std::vector<read_step> steps);
void set_read_source(const std::string& key, read_source source);
// Every later read and write on handles of this key fails at once.
void set_gone(const std::string& key, bool gone = true);
// Writes on this key return these results in order, then their length.
void push_write_results(const std::string& key, std::vector<int> results);

// True once every pushed step on this key has been served and a read has
// found none left: the code under test has handled all of them. It stays
// true until the next push.
bool reader_waiting(const std::string& key);

// Holding forces an interleaving: while reads on this key are held, each one
// stops on entry (already begun and recorded, and counted as a call on its
// handle) until release_read() lets it go on as it would have. Lifting the
// hold lets every held read go on.
void hold_reads(const std::string& key, bool hold = true);
// Lets one held read go on: the one held now, or else the next to arrive.
void release_read();
// Waits until a read is held that no release_read() has let go yet.
bool wait_read_held(std::chrono::milliseconds timeout = state_timeout);

// A call of this hidapi function ("hid_init", "hid_enumerate",
// "hid_open_path", ...) stops inside the fake, counted as under way, until
// release_global_call(): the next one, or the one after skip more. Only
// that one call is held.
void hold_global_call(const std::string& function, int skip = 0);
bool wait_global_call_held(std::chrono::milliseconds timeout = state_timeout);
void release_global_call();
// Lifts every hold and lets every held call go on: for a test's way out.
void lift_holds();

counts get_counts();
std::vector<write_record> writes();
// Every read and write on any handle, in the order they began; at most the
// first call_log_limit of them since reset().
constexpr std::size_t call_log_limit = 1 << 20;
std::vector<call_record> calls();
// Those of one handle.
std::vector<call_record> calls_on(int handle);
// The key each handle was opened with, in opening order.
std::vector<std::string> opened();
// The nonblock argument of every hid_set_nonblocking call.
std::vector<int> nonblocking_calls();

} // namespace fake_hidapi
