// log.hpp: the debug log (errorlog) and the attack log (accesslog) with its writer thread.
// Both append to the one attacklog file; without it neither exists and every call does
// nothing (a null log is ignored).
#pragma once
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "buffer.hpp"
#include "conf.hpp"
#include "http.hpp"
#include "queue.hpp"

// An attack record in the making: with at == nullptr the bytes are only counted, so that one
// function both sizes the record and writes it.
struct record_out {
    char* at;
    int64_t size; // bytes counted or written so far
    uint8_t json; // record_put_escaped writes JSON string content instead of \xHH escapes
    // nullptr: at has room for the whole record. Else a record that would pass end sets at
    // to nullptr and is only counted on, so that one pass fills a batch or sizes the record.
    char* end;
};

// What a check did with the request: the record's "action". A check set to log passes
// ATTACK_LOGGED; a match an exception let through, ATTACK_EXCEPTED.
enum attack_action : uint8_t { ATTACK_BLOCKED = 0, ATTACK_LOGGED = 1, ATTACK_EXCEPTED = 2 };

// An exception that let a match through elsewhere in the request: exception KIND NAME CHECK.
struct attack_exception {
    const char* check; // the check's name, "getsql"
    const char* kind;  // "arg" or "path"
    const char* name;  // the field name or the path prefix, terminated
};

// One attack record with everything either format shows.
struct attack_record {
    const http_request* request;
    const sockaddr_area* client;      // the peer
    const sockaddr_area* real_client; // nullptr: the peer is the real client
    const sockaddr_area* webserver;   // the server chosen; nullptr before routing
    const char* label;                // the text record's, "GET SQL Attack:"
    int32_t check;                    // the check id (checks.hpp); 0: the form parser's refusal
    const char* check_name;
    attack_action action;
    const char* request_id; // not terminated; request_id_len 0: none
    int32_t request_id_len;
    // A refusal's record lists the exceptions that let other matches of the request through.
    const attack_exception* exceptions;
    int32_t exception_count;
    // A record of the rule engine (check_name "rules"): the rule that disrupted, its message,
    // the rules that logged and the anomaly score. rule_id 0: a native check's record.
    int64_t rule_id;
    const char* rule_msg; // not terminated
    int32_t rule_msg_len;
    const int64_t* rule_ids;
    int32_t rule_id_count;
    int64_t anomaly_score; // -1: the ruleset keeps none
};

// Request ids: REQUESTID_LENGTH lower-case hex digits, the instance's 128 random bits from
// start-up with the request counter added to their low 64 bits.
constexpr int REQUESTID_LENGTH = 32;
constexpr int REQUESTID_MAX = 64; // an id taken from a trusted proxy's X-Request-ID

struct errorlog {
    int fd;
    const char* path; // belongs to Config.attacklog
    // The attack log in attacklog_format json: every line of the file is a JSON object, the
    // daemon's own messages too ({"time":...,"message":...}), so that a reader parses them all.
    uint8_t json;
};

struct accesslog {
    int fd;
    const char* path;
    ::queue queue;      // finished records, room for 513; a 0 item is the end marker
    bufferpool buffers; // 512-byte record buffers, count 341; guarded by lock
    uint8_t closing;    // event-loop thread only: set by accesslog_close, later records are ignored
    int32_t pending;    // taken and not yet written; at most 512; guarded by lock
    pthread_mutex_t lock;
    pthread_cond_t room; // CLOCK_MONOTONIC; signalled when pending drops from 512 to 511,
                         // broadcast when the writer has closed the file
    uint8_t closed;      // the writer took the end marker and closed the file; guarded by lock
    // A batched log (accesslog_init_batched) has no queue and no pool: the event-loop thread
    // formats each line straight into fill, and the writer swaps fill with spare and writes
    // the batch in one write(2), so one wake-up and one system call serve many lines, and
    // every write holds whole lines only. The fields below are guarded by lock.
    uint8_t batched;
    uint8_t batch_requests; // BATCH_* bits the writer has still to act on
    uint8_t writer_state;   // BATCH_WRITER_*: whether a line or a full batch must wake it
    char* fill;             // the lines not yet handed to the writer
    int32_t fill_length;
    int32_t fill_capacity;
    char* spare; // the writer's batch while it writes; empty between writes
    int32_t spare_capacity;
    uint32_t reopens;  // reopens the writer has done
    int32_t reopen_rc; // of the last: 0, or -1 with reopen_errno
    int32_t reopen_errno;
    pthread_cond_t work; // CLOCK_MONOTONIC; the writer waits here for lines and requests
};

void accesslog_writer_closed(accesslog* log);        // a writer thread's last step
void errorlog_init(errorlog* log, const char* path); // exits with 1 when it cannot open
void errorlog_close(errorlog* log);
void errorlog_printf(errorlog* log, const sockaddr_area* address, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void errorlog_print(errorlog* log, const sockaddr_area* address, const char* text, int length);
// Logs a request or reply head (the first length bytes) with the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie masked. The bytes at text are not changed.
void errorlog_print_head(errorlog* log, const sockaddr_area* address, const char* text, int length);
void printDate(char* out);                              // at least 64 bytes
const char* ip_to_string(const sockaddr_area* address); // static text, no port
int write_buffer(int fd, const char* data, int length);
// Opens the log file for appending, mode 0640 (entries hold request heads, cookies and query
// strings that other local users may not read); on failure prints "<program> ERROR: Cannot
// open <kind> file <path>, <error>" and exits with 1.
int log_open(const char* path, const char* program, const char* kind);
// Initialises cond to time its waits on CLOCK_MONOTONIC, which a wall-clock step does not move.
void log_cond_init(pthread_cond_t* cond);
// Starts the detached writer thread of a log (named tarnwall-log in ps and top); exits with 1
// when it cannot: without a writer the event loop would wait for good once the queue is full.
void log_start_writer(void* (*writer)(void*), void* log, const char* kind, const char* path);
// Opens path afresh (created when missing, 0640) and puts it under the number fd, which every
// writer keeps using (SIGUSR2, after a rotation moved the file). 0, or -1 with errno and fd
// still on the old file. An fd of -1 is no log: 0.
int log_reopen(int fd, const char* path);
int errorlog_reopen(errorlog* log);   // 0, or -1 with errno; the old file stays in use
int accesslog_reopen(accesslog* log); // the same, for the writer thread's descriptor

// Clears log for path: false when path is nullptr, a log that ignores every record.
bool accesslog_clear(accesslog* log, const char* path);
void accesslog_init(accesslog* log, const char* path); // exits with 1 on failure
// The same for a log of many short lines, the access log: lines gather for at most
// BATCH_WAIT_MS or up to BATCH_SIZE bytes, whichever comes first, and go out in one write.
// accesslog_reopen writes what was gathered to the old file first; accesslog_close writes
// it before the file is closed.
void accesslog_init_batched(accesslog* log, const char* path, const char* kind);
constexpr int BATCH_WAIT_MS = 100;
constexpr int32_t BATCH_SIZE = 262144;
// One line, built by put as accesslog_submit's record; on a batched log only. Blocks while
// the writer has a full batch to write besides the one gathering.
void accesslog_submit_line(accesslog* log, void (*put)(record_out* out, const void* arg),
                           const void* arg);
int accesslog_batch_reopen(accesslog* log); // accesslog_reopen and _close of a batched log
void accesslog_batch_close(accesslog* log);
// Builds one record with put (called twice: to count with out->at == nullptr, then to write
// the same bytes) in a pooled buffer and queues it for the writer. Blocks while 512 records
// are outstanding; a record the heap cannot hold is lost.
void accesslog_submit(accesslog* log, void (*put)(record_out* out, const void* arg),
                      const void* arg);
// The attack record in the configured format (attacklog_format): the text record of
// attacklog_printf_client, or one JSON object on a line.
void attacklog_write(accesslog* log, const attack_record* record);
// JSON string content: '"' and '\\' escaped, control bytes and DEL as \u00XX, valid UTF-8
// sequences as they are, and every byte of an invalid sequence as \u00XX of that byte.
void record_put_json(record_out* out, const char* bytes, int64_t length);
// ISO 8601 local time with milliseconds and the zone's offset, 2026-12-21T06:55:01.123+00:00
// (29 bytes and the terminator); offset in seconds east of UTC.
int log_iso_time(char* out, const tm* t, int32_t ms, long offset);
void log_iso_now(char* out); // the wall clock now; at least 32 bytes
// The same for a time of the monotonic clock (CLOCK_MONOTONIC, microseconds) near now, the
// event loop's cached reading: a line costs no clock reading of its own.
void log_iso_at(char* out, int64_t monotonic_us);
// Pieces shared by the JSON records: ,"request_id":"..." (null when len is 0), the method
// and host ("host" with ":port" when the port is not 80), and address texts.
void log_json_put_request_id(record_out* out, const char* id, int32_t len);
void log_json_put_request(record_out* out, const http_request* req);
void log_json_endpoint(const sockaddr_area* a, char* out, size_t room); // "" for none
void log_json_address(const sockaddr_area* a, char* out, size_t room);  // without the port
// How an exchange ended, the access log's "action".
enum exchange_action : uint8_t {
    EXCHANGE_FORWARDED = 0, // the web server's reply went to the client
    EXCHANGE_BLOCKED = 1,   // a check refused the request
    EXCHANGE_LOGGED = 2,    // a check fired and let the request through
    EXCHANGE_ERROR = 3,     // an error reply of the proxy's own, or an exchange cut short
};

// One exchange as the access log shows it.
struct exchange_record {
    const http_request* request;
    const sockaddr_area* client;      // the peer
    const sockaddr_area* real_client; // nullptr: the peer
    const sockaddr_area* webserver;   // nullptr: none was chosen
    const char* request_id;
    int32_t request_id_len;
    int32_t status;     // the status sent to the client; 0: none (null)
    uint64_t bytes_in;  // from the client: head and body bytes read
    uint64_t bytes_out; // to the client: every byte written
    int64_t ttfb_us;    // head complete to the first reply byte from the server; -1: none (null)
    int64_t total_us;   // head complete to the end of the exchange
    exchange_action action;
    int64_t end_us; // the monotonic clock (sockets now_us) at the end, the line's time; 0: now
};
// One JSON line per exchange: time, request_id, client, real_client, method, host, path,
// status, bytes_in, bytes_out, webserver, ttfb_ms, total_ms, action.
void accesslog_write_exchange(accesslog* log, const exchange_record* record);

// Draws the instance's random prefix (getrandom); exits with 1 when none can be had.
void requestid_init();
// The next id, REQUESTID_LENGTH bytes at out, not terminated.
void requestid_next(char* out);
// Whether a received X-Request-ID value can stand as the id: 1 to 64 visible ASCII bytes.
int requestid_valid(const char* value, int32_t length);
// Host, URL and deny data are written with control bytes and backslash as \xHH, so a request
// cannot forge records, and with the values of credentials masked. Blocks while 512 records
// are outstanding.
void attacklog_printf(accesslog* log, const http_request* request, const sockaddr_area* address,
                      const char* label);
// What a check records of its subject: text (length len) is what was matched, raw what it
// was URL-decoded from (nullptr: text as it stands), match where the pattern matched in text.
// The record shows the match with at most 64 bytes on each side, "..." marking a cut end, and
// "***" for the value of a field whose name holds one of Config.log_mask_names.
void attacklog_set_subject(http_request* r, deny_subject_kind kind, const char* text, int32_t len,
                           const char* raw, int32_t raw_len, pattern_span match);
// The pieces of a record. Control bytes and backslash are written as \xHH.
// Inline: a record is many short pieces, most of a length known where they are written.
inline void record_put(record_out* out, const char* text, int64_t length)
{
    if (length <= 0)
        return;
    if (out->at != nullptr) {
        if (out->end != nullptr && length > out->end - out->at) {
            out->at = nullptr; // past the room: counted from here on
        } else {
            std::memcpy(out->at, text, static_cast<size_t>(length));
            out->at += length;
        }
    }
    out->size += length;
}
void record_put_escaped(record_out* out, const char* bytes, int64_t length);
void attacklog_put_url(record_out* out, const char* url, int32_t len); // query values masked
// How attacklog_put_url finds the fields of a query, for the tests of each way: 0 by the
// byte walk, else (the default) by the scan of 32 bytes a step where the CPU has it.
void attacklog_url_scan(int on);
// The deny data: the window around the match with credentials masked, or, when the match
// lies in a credential's value, "[masked: field NAME]".
void attacklog_put_deny(record_out* out, const http_request* r);
// As attacklog_printf, with a "{RealIP}:" line after "{AttackIP}:" when real_client is set
// (the caller passes it only when it differs from address).
void attacklog_printf_client(accesslog* log, const http_request* request,
                             const sockaddr_area* address, const sockaddr_area* real_client,
                             const char* label);
// The text record of attacklog_write: as attacklog_printf_client, with a line
// "{Excepted}:(excepted: KIND NAME CHECK) ..." when the record lists exceptions.
void attacklog_write_text(accesslog* log, const attack_record* record);
// Queues the end marker and waits at most one second for the writer to write what was queued
// before it and close the file.
void accesslog_close(accesslog* log);
void* log_thread(void* arg); // the writer thread's body
