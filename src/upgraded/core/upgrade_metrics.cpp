// The metrics file: every 10 s the counters of every subsystem, written in the Prometheus text
// format to the file "[metrics] file" of upgrade.ini names (for a node exporter's textfile
// collector), through a temporary file and a rename so a reader never sees half a file. Also
// measures how long the loop stays busy between two waits.
#include "core/core.h"
#include "core/core_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "autolog.h"
#include "cl_event.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "ini_file.h"
#include "protocol/protocol.h"
#include "scheduler/scheduler.h"
#include "store/store.h"
#include "str_util.h"

// In milliseconds, as cl_timer_start takes it; the start-up log line divides by 1000 to show 10 s.
// The timer is armed again after each write, so two writes are this period plus the time of one
// write apart.
static const uint64_t METRICS_PERIOD_MS = 10000;

static std::string s_metrics_path;  // empty: off
static time_t s_metrics_started = 0;
static bool s_metrics_failing = false;  // the last write failed (logged once per failure streak)

// ---- loop busy time: from the end of one wait for events to the start of the next ----

static uv_prepare_t s_busy_prepare;
static uv_check_t s_busy_check;
// True from a successful busy_watch_start until busy_watch_stop; guards the two static handles
// against being initialised or closed twice.
static bool s_busy_on = false;
static uint64_t s_busy_since_ns = 0;   // end of the last wait
static uint64_t s_busy_max_ns = 0;     // longest stretch since the last write
static uint64_t s_busy_total_ns = 0;   // every stretch since start

// Runs as libuv's prepare callback, just before the loop polls for I/O, and closes the stretch
// busy_begin opened. A turn that polls at 100 ms, wakes at 130 ms and reaches the next poll at 142
// ms adds 12 ms, not the 30 ms spent waiting.
static void busy_end(uv_prepare_t*)
{
    const uint64_t now = uv_hrtime();
    const uint64_t busy = now - s_busy_since_ns;
    s_busy_total_ns += busy;
    if (busy > s_busy_max_ns) s_busy_max_ns = busy;
}

// Runs as libuv's check callback, right after the poll returns. The I/O callbacks libuv runs
// inside the poll itself have already finished by then, so their time falls outside the stretch.
static void busy_begin(uv_check_t*)
{
    s_busy_since_ns = uv_hrtime();
}

// Does nothing without a loop or when already watching: initialising a handle that is still active
// would corrupt the loop's handle list. When an init fails the metrics file is still written, with
// both busy figures staying where they were.
static void busy_watch_start(void)
{
    uv_loop_t* loop = cl_uv_loop();
    if (!loop || s_busy_on) return;
    if (uv_prepare_init(loop, &s_busy_prepare) != 0) return;
    if (uv_check_init(loop, &s_busy_check) != 0) {
        // The prepare handle is already registered with the loop, so it has to be closed even
        // though it never started. No close callback is needed, as its memory is static.
        uv_close(reinterpret_cast<uv_handle_t*>(&s_busy_prepare), nullptr);
        return;
    }
    uv_prepare_start(&s_busy_prepare, busy_end);
    uv_check_start(&s_busy_check, busy_begin);
    // Watching must not keep the loop alive on its own.
    uv_unref(reinterpret_cast<uv_handle_t*>(&s_busy_prepare));
    uv_unref(reinterpret_cast<uv_handle_t*>(&s_busy_check));
    // The first busy_end may come before any busy_begin. Without this seed it would subtract 0
    // from uv_hrtime and report the clock's whole value as one busy stretch.
    s_busy_since_ns = uv_hrtime();
    s_busy_on = true;
}

// Needs the loop to be still there and to turn once more afterwards, as uv_close only completes on
// a later turn. The collected figures are kept, not reset.
static void busy_watch_stop(void)
{
    if (!s_busy_on) return;
    uv_prepare_stop(&s_busy_prepare);
    uv_check_stop(&s_busy_check);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_busy_prepare), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_busy_check), nullptr);
    // The closes complete on the loop's next turn (timer_uninit runs it).
    s_busy_on = false;
}

// ---- the text format ----

namespace {

// Builds the exposition text by appending to `out`. The format wants one HELP and TYPE pair per
// metric name with all samples of that name after it, so call family once, then every sample,
// before starting the next family.
struct prom_text {
    std::string out;

    // `help` is appended as it is, so it must hold no line break or backslash; a line break would
    // end the comment line and leave the rest to be parsed as a sample.
    void family(const char* name, const char* type, const char* help)
    {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    // `labels` is "" or `a="x",b="y"` (fixed names and values of our own: nothing to escape).
    void sample(const char* name, const std::string& labels, uint64_t v)
    {
        char num[32];
        snprintf(num, sizeof(num), "%" PRIu64, v);
        line(name, labels, num);
    }
    // Nine significant digits, trailing zeros dropped: 0.25 stays 0.25, and 1234567.891 becomes
    // 1234567.89.
    void sample_f(const char* name, const std::string& labels, double v)
    {
        char num[40];
        snprintf(num, sizeof(num), "%.9g", v);
        line(name, labels, num);
    }
    void line(const char* name, const std::string& labels, const char* value)
    {
        out += name;
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += ' ';
        out += value;
        out += '\n';
    }
    // name_bucket (cumulative, +Inf last), name_sum, name_count.
    void histogram(const char* name, const std::string& labels, const metrics_histogram_t& h)
    {
        // The separating comma is added only when there are labels. With endpoint="x" a bucket
        // gets endpoint="x",le="0.5"; with none it gets just le="0.5". The sum and count lines
        // take the plain labels, without le.
        const std::string prefix = labels.empty() ? "" : labels + ",";
        const std::string bucket = std::string(name) + "_bucket";
        uint64_t cumulative = 0;
        for (int i = 0; i < METRICS_BUCKET_COUNT; i++) {
            // h.bucket holds separate counts per range, while the format wants each bucket to
            // include all smaller ones: counts of 3, 2 and 0 are written as 3, 5 and 5.
            cumulative += h.bucket[i];
            char le[32];
            snprintf(le, sizeof(le), "%g", METRICS_BUCKETS[i]);
            sample(bucket.c_str(), prefix + "le=\"" + le + "\"", cumulative);
        }
        // Taken from h.count rather than from the running sum, so observations above the last
        // bound are included, and the figure equals the _count line as the format requires.
        sample(bucket.c_str(), prefix + "le=\"+Inf\"", h.count);
        sample_f((std::string(name) + "_sum").c_str(), labels, h.sum_seconds);
        sample((std::string(name) + "_count").c_str(), labels, h.count);
    }
};

// label("status", "upd") gives status="upd". Callers join several with a comma themselves.
std::string label(const char* name, const char* value)
{
    return std::string(name) + "=\"" + value + "\"";
}

// Indexed by the position in scheduler_metrics_t::reports, so the order here must follow that
// array's; a swap would compile and silently mislabel the counts.
const char* const REPORT_STATUS_NAMES[METRICS_REPORT_STATUSES] = {"error", "upd", "success", "delay", "fail", "hello"};

// Every component, status and outcome gets a line even at 0, so a series exists from the first
// write and a later increase can be seen as one.
void format_scheduler(prom_text& t, const scheduler_metrics_t& m)
{
    t.family("upgraded_queued_agents", "gauge", "Agents waiting in the queue for the component.");
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        t.sample("upgraded_queued_agents", label("component", UPGRADE_COMPONENT_NAMES[c]), m.queued[c]);
    t.family("upgraded_queue_length", "gauge", "Agents in the waiting queue.");
    t.sample("upgraded_queue_length", "", m.queued_agents);
    t.family("upgraded_upgrades_running", "gauge", "Agents told to upgrade whose upgrade has not ended.");
    t.sample("upgraded_upgrades_running", "", m.running);

    t.family("upgraded_reports_total", "counter", "Agent reports handled, by status.");
    for (int s = 0; s < METRICS_REPORT_STATUSES; s++)
        t.sample("upgraded_reports_total", label("status", REPORT_STATUS_NAMES[s]), m.reports[s]);
    t.sample("upgraded_reports_total", label("status", "other"), m.reports_other);

    // outcome and how the upgrade ended, per settle_outcome_t
    static const char* const OUTCOME[SETTLE_OUTCOME_COUNT][2] = {
        {"ed", "report"}, {"null", "report"}, {"failed", "report"}, {"ed", "timeout"}, {"failed", "timeout"}};
    t.family("upgraded_upgrades_settled_total", "counter",
             "Components of running upgrades settled: done (ed), back to not upgrading (null) or failed, after a "
             "report or the timeout.");
    // One line per component and outcome. Outcome index 3, for example, is written with
    // outcome="ed" and by="timeout". The OUTCOME rows must keep the order of settle_outcome_t.
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        for (int o = 0; o < SETTLE_OUTCOME_COUNT; o++)
            t.sample("upgraded_upgrades_settled_total",
                     label("component", UPGRADE_COMPONENT_NAMES[c]) + "," + label("outcome", OUTCOME[o][0]) + "," +
                         label("by", OUTCOME[o][1]),
                     m.settled[c][o]);
    t.family("upgraded_frequency_refusals_total", "counter", "Upgrade requests refused: the agent upgrades too often.");
    t.sample("upgraded_frequency_refusals_total", "", m.frequency_refusals);

    t.family("upgraded_brake_limit_ratio", "gauge",
             "Failure share of the window that holds a component back; 0: the rollout brake is off.");
    // Percent to ratio; dividing by 100.0 keeps the fraction, so 25 is written as 0.25.
    t.sample_f("upgraded_brake_limit_ratio", "", m.brake_percent / 100.0);
    t.family("upgraded_brake_window", "gauge", "Settled upgrades per component the rollout brake judges.");
    t.sample("upgraded_brake_window", "", m.brake_window);
    t.family("upgraded_brake_held", "gauge", "1 while the rollout brake holds the component back.");
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        t.sample("upgraded_brake_held", label("component", UPGRADE_COMPONENT_NAMES[c]), m.brake_held[c]);
    t.family("upgraded_brake_trips_total", "counter", "Times the rollout brake held the component back.");
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        t.sample("upgraded_brake_trips_total", label("component", UPGRADE_COMPONENT_NAMES[c]), m.brake_trips[c]);
    t.family("upgraded_brake_window_failures", "gauge", "Failed upgrades among those in the brake's window.");
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        t.sample("upgraded_brake_window_failures", label("component", UPGRADE_COMPONENT_NAMES[c]),
                 m.brake_failures[c]);
    t.family("upgraded_brake_window_settled", "gauge", "Settled upgrades in the brake's window.");
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        t.sample("upgraded_brake_window_settled", label("component", UPGRADE_COMPONENT_NAMES[c]),
                 m.brake_settled[c]);
}

// The two failure reasons share one family, so summing over the reason label gives all failures.
void format_protocol(prom_text& t, const protocol_metrics_t& m)
{
    t.family("upgraded_notifications_sent_total", "counter", "Update notifications sent to agents.");
    t.sample("upgraded_notifications_sent_total", "", m.notifications_sent);
    t.family("upgraded_notifications_failed_total", "counter",
             "Update notifications not sent, or sent and not delivered (no reply in time, an unusable reply).");
    t.sample("upgraded_notifications_failed_total", label("reason", "not_sent"), m.notifications_not_sent);
    t.sample("upgraded_notifications_failed_total", label("reason", "undelivered"), m.notifications_undelivered);
}

// Results are counted per command, but the duration histogram covers all commands together and so
// has no label besides le.
void format_store(prom_text& t, const store_metrics_t& m)
{
    t.family("upgraded_db_operations_total", "counter", "Database commands, by command and result.");
    for (int i = 0; i < METRICS_DB_COMMAND_COUNT; i++) {
        const std::string cmd = label("command", METRICS_DB_COMMAND_NAMES[i]);
        t.sample("upgraded_db_operations_total", cmd + "," + label("result", "ok"), m.ops_ok[i]);
        t.sample("upgraded_db_operations_total", cmd + "," + label("result", "error"), m.ops_failed[i]);
    }
    t.family("upgraded_db_operation_duration_seconds", "histogram", "Duration of database commands.");
    t.histogram("upgraded_db_operation_duration_seconds", "", m.op_seconds);
    t.family("upgraded_batch_pending_agents", "gauge", "Agents with upgrade states the batch writer has not written yet.");
    t.sample("upgraded_batch_pending_agents", "", m.state_pending);
    t.family("upgraded_batch_submit_failures_total", "counter", "Batch writer submits the database did not take.");
    t.sample("upgraded_batch_submit_failures_total", "", m.state_submit_failures);
    t.family("upgraded_batch_writes_total", "counter", "Batch writer bulks the database acknowledged.");
    t.sample("upgraded_batch_writes_total", "", m.state_writes);
}

void format_distribution(prom_text& t, const distribution_metrics_t& m)
{
    t.family("upgraded_p2p_requests_total", "counter", "Requests to the P2P server, by endpoint and result.");
    for (int e = 0; e < METRICS_P2P_ENDPOINT_COUNT; e++)
        for (int r = 0; r < METRICS_P2P_RESULT_COUNT; r++)
            t.sample("upgraded_p2p_requests_total",
                     label("endpoint", METRICS_P2P_ENDPOINT_NAMES[e]) + "," + label("result", METRICS_P2P_RESULT_NAMES[r]),
                     m.requests[e][r]);
    t.family("upgraded_p2p_request_duration_seconds", "histogram", "Duration of requests to the P2P server.");
    for (int e = 0; e < METRICS_P2P_ENDPOINT_COUNT; e++)
        t.histogram("upgraded_p2p_request_duration_seconds", label("endpoint", METRICS_P2P_ENDPOINT_NAMES[e]),
                    m.request_seconds[e]);
    t.family("upgraded_packages_published", "gauge", "Package registrations the P2P server confirmed.");
    t.sample("upgraded_packages_published", "", m.packages_published);
    t.family("upgraded_packages_awaiting", "gauge", "Packages still to be registered or confirmed.");
    t.sample("upgraded_packages_awaiting", "", m.packages_awaiting);
}

}  // namespace

// Asks each subsystem for its figures and formats them in turn. It leaves the busy maximum alone,
// as write_metrics resets it, so calling this on its own does not shorten the interval the next
// file covers.
std::string metrics_format(void)
{
    prom_text t;
    t.family("upgraded_start_time_seconds", "gauge", "When the service started, seconds since 1970.");
    t.sample("upgraded_start_time_seconds", "", static_cast<uint64_t>(s_metrics_started));

    scheduler_metrics_t sched;
    scheduler_metrics(&sched);
    format_scheduler(t, sched);
    protocol_metrics_t proto{};
    protocol_metrics(&proto);
    format_protocol(t, proto);
    store_metrics_t store{};
    store_metrics(&store);
    format_store(t, store);
    distribution_metrics_t dist{};
    distribution_metrics(&dist);
    format_distribution(t, dist);

    const intake_metrics_t intake = intake_metrics();
    t.family("upgraded_intake_queued", "gauge", "Agent frames and session events received and not handled yet.");
    t.sample("upgraded_intake_queued", "", intake.queued);
    t.family("upgraded_intake_handled_at_bound_total", "counter",
             "Queued agent frames and session events handled at once to keep the intake queue within its bound.");
    t.sample("upgraded_intake_handled_at_bound_total", "", intake.made_room);

    t.family("upgraded_loop_busy_max_seconds", "gauge",
             "Longest time the event loop ran without waiting for events, since the previous write.");
    // Nanoseconds to seconds: 12,000,000 becomes 0.012. The stretch in progress is not in either
    // busy figure, as busy_end adds it only when it ends.
    t.sample_f("upgraded_loop_busy_max_seconds", "", static_cast<double>(s_busy_max_ns) / 1e9);
    t.family("upgraded_loop_busy_seconds_total", "counter", "Time the event loop spent running, not waiting.");
    t.sample_f("upgraded_loop_busy_seconds_total", "", static_cast<double>(s_busy_total_ns) / 1e9);
    t.family("upgraded_log_records_suppressed_total", "counter", "Log records held back by rate limits.");
    t.sample("upgraded_log_records_suppressed_total", "", autolog_suppressed_total());
    return t.out;
}

int metrics_write_file(const char* path, const std::string& text)
{
    if (!path || !*path) return -1;
    // The temporary file sits beside the target (the rename stays in one file system) under a name
    // a textfile collector does not read (it reads *.prom only). Whatever is at that name (a link
    // planted by someone else) is removed first and never followed.
    char tmp[4096];
    // A result of the buffer's size or more means the name was cut. A 4,090 character path with
    // process id 1234 needs 4,099 characters and is refused, rather than a different file being
    // removed and created.
    if (snprintf(tmp, sizeof(tmp), "%s.%d.tmp", path, static_cast<int>(getpid())) >= static_cast<int>(sizeof(tmp)))
        return -1;
    if (unlink(tmp) != 0 && errno != ENOENT) return -1;
    // O_EXCL makes the open fail if something took the name again after the unlink. The process's
    // umask may narrow the mode given here, which is why it is set again below.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Readable by the collector, which runs as another user; the figures hold no secret.
    fchmod(fd, 0644);
    size_t done = 0;
    // write may take only part of the text, so the loop continues from `done`. An interrupted call
    // is repeated; any other error, or no progress, ends the loop with `done` short, which counts
    // as failure below.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // No fsync: after a crash a stale or missing file is harmless, and the next write replaces it.
    const bool ok = close(fd) == 0 && done == text.size();
    // The rename is tried only for a complete, cleanly closed file and replaces the target in one
    // step. On failure the old target stays as it was and the temporary file is removed.
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

static void write_metrics(void)
{
    const int r = metrics_write_file(s_metrics_path.c_str(), metrics_format());
    // Saved at once, since the logging below may change errno before strerror uses it.
    const int err = errno;
    // Starts a new interval, after a failed write too. When this runs from the loop's timer, the
    // current stretch, this write included, is still open and counts toward the next file.
    s_busy_max_ns = 0;
    // Logs only on a change of state: two failures followed by a success give one warning and one
    // "written again" line.
    if (r != 0 && !s_metrics_failing) {
        LOG_OUT(ET_WARN, "fail to write metrics file %s: %s", s_metrics_path.c_str(), strerror(err));
    } else if (r == 0 && s_metrics_failing) {
        LOG_OUT(ET_INFO, "metrics file %s written again", s_metrics_path.c_str());
    }
    s_metrics_failing = r != 0;
}

// Writes, then arms itself for the next period. Once metrics_stop has emptied the path, a timer
// still pending returns here without arming again, which ends the chain.
void timer_write_metrics(cl_timer*)
{
    if (s_metrics_path.empty()) return;
    write_metrics();
    cl_timer_start(METRICS_PERIOD_MS, timer_write_metrics, nullptr);
}

// Returns 0 with `out` empty when there is no ini file, no setting or an empty one, which means
// metrics off. A nonzero result means the arguments or the path were unusable; `out`, if given any
// room, is then empty too.
int metrics_file_setting(const char* ini_path, char* out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = '\0';
    ini_file* ini = ini_path ? ini_file_load(ini_path) : nullptr;
    const char* v = ini ? ini_file_get(ini, "metrics", "file") : nullptr;
    int r = 0;
    if (v && *v) {
        // A relative path is taken from the installation directory: a daemon has no working
        // directory of its own.
        std::string path = v[0] == '/' || v[0] == '@' ? v : std::string("@/../") + v;
        // "run/up.prom" reaches this as "@/../run/up.prom", while a path starting with "/" or "@"
        // is passed on unchanged.
        r = dirutils_path_transform(path.c_str(), out, size);
        if (r != 0) out[0] = '\0';
    }
    if (ini) ini_file_free(ini);
    return r;
}

// The start time is set first, so metrics_format reports it even with the file off. With a path
// set, the first file is written at once, not after one period, and that call also arms the timer.
void metrics_start(void)
{
    s_metrics_started = cl_time_now();
    char ini[4096], path[4096];
    if (dirutils_path_transform("@/../config/upgrade.ini", ini, sizeof(ini)) != 0 ||
        metrics_file_setting(ini, path, sizeof(path)) != 0) {
        LOG_OUT(ET_WARN, "metrics file path in %s unusable, metrics off", "upgrade.ini");
        return;
    }
    if (!path[0]) return;
    s_metrics_path = path;
    s_metrics_failing = false;
    LOG_OUT(ET_INFO, "metrics written to %s every %" PRIu64 " s", path, METRICS_PERIOD_MS / 1000);
    busy_watch_start();
    timer_write_metrics(nullptr);
}

// Writes no last file: the one from the latest period stays in place. Harmless when metrics were
// never on, as both steps then change nothing.
void metrics_stop(void)
{
    busy_watch_stop();
    s_metrics_path.clear();
}
