// HTTP POST transport on libcurl: a fresh handle per request, the reply body collected in a
// growable string and handed out as one malloc'ed copy. A request is either performed at once
// (OstHttpPosts) or run on the event loop (OstHttpPostAsync: libcurl's multi interface driven by
// libuv's poll handles and one timer), so the loop goes on serving everything else meanwhile.
#include <curl/curl.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "cl_event.h"

#include "distribution/distribution_internal.h"

const ost_http_err_t g_errMsgMap[12] = {
    {0, "SUCCESS"},
    {1, "invalid parameter"},
    {2, "no mem"},
    {3, "call function failed"},
    {4, "invalid data"},
    {5, "code translate failed"},
    {6, "file operation failed"},
    {7, "set curl option failed"},
    {8, "get data info failed"},
    {9, "run perform failed"},
    {10, "curl response status no success"},
    {11, "unknown error failed"},
};

long g_curlInit = 0;

static unsigned s_ms_per_second = 1000;

void osthttp_set_ms_per_second_for_test(unsigned ms)
{
    s_ms_per_second = ms ? ms : 1000;
}

int OstHttpInit(void)
{
    long expected = 0;
    if (!__atomic_compare_exchange_n(&g_curlInit, &expected, 1L, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 0;
    return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? OST_HTTP_SUCCESS : OST_HTTP_INIT_FAILED;
}

size_t OnWriteData(void* pResponseStream, size_t size, size_t nmemb, void* pContext)
{
    const size_t n = size * nmemb;
    std::string* out = static_cast<std::string*>(pContext);
    if (!out) return 0;
    // An exception must not cross libcurl; returning less than n makes the transfer fail instead.
    try {
        out->append(static_cast<const char*>(pResponseStream), n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

void OstHttpFree(void* pData)
{
    free(pData);
}

// A handle for one POST with every option set, in the order the transport has always set them.
// `reply` receives the body. 0, or 2 (no handle) / 7 (header list or an option failed; nothing is
// left allocated then).
static int http_prepare(const char* pszUrl, const char* pszUid, const char* pszAppendData, const size_t* puConnnectTime,
                        const size_t* puOprTimeOut, std::string* reply, CURL** out, curl_slist** out_headers)
{
    CURL* curl = curl_easy_init();
    if (!curl) return OST_HTTP_NO_MEM;
    // An empty "Expect:" header keeps libcurl from waiting for a 100-continue on larger bodies.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (!headers) {
        fprintf(stderr, "curl_easy_init or curl_slist_append failed!\n");
        curl_easy_cleanup(curl);
        return OST_HTTP_SETOPT_FAILED;
    }

    char cookie[100];
    const long connect_s = static_cast<long>(puConnnectTime ? *puConnnectTime : 30);
    const long total_s = static_cast<long>(puOprTimeOut ? *puOprTimeOut : 60);
    int rc = 0;
    rc |= curl_easy_setopt(curl, CURLOPT_URL, pszUrl);
    if (pszUid && strlen(pszUid) > 7) {
        snprintf(cookie, sizeof(cookie), "company_code=%s", pszUid);
        rc |= curl_easy_setopt(curl, CURLOPT_COOKIE, cookie);
    }
    rc |= curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_s * static_cast<long>(s_ms_per_second));
    rc |= curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_s * static_cast<long>(s_ms_per_second));
    rc |= curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    rc |= curl_easy_setopt(curl, CURLOPT_POST, 1L);
    rc |= curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWriteData);
    rc |= curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    rc |= curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
    rc |= curl_easy_setopt(curl, CURLOPT_POSTFIELDS, pszAppendData ? pszAppendData : "");
    rc |= curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (rc != 0) {
        fprintf(stderr, "curl_easy_setopt failed with err = %d!\n", rc);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return OST_HTTP_SETOPT_FAILED;
    }
    *out = curl;
    *out_headers = headers;
    return OST_HTTP_SUCCESS;
}

// The result of a finished transfer (`res`), as OstHttpPosts returns it.
static int http_finish(CURL* curl, CURLcode res, const std::string& reply, char** strResponse, long* pErrorCode)
{
    long status = 0;
    if (res != CURLE_OK) {
        if (pErrorCode) *pErrorCode = res;
        fprintf(stderr, "curl_easy_perform failed msg: %s\n", curl_easy_strerror(res));
        return OST_HTTP_PERFORM_FAILED;
    }
    if ((res = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status)) != CURLE_OK) {
        if (pErrorCode) *pErrorCode = res;
        fprintf(stderr, "curl_easy_perform failed msg: %s\n", curl_easy_strerror(res));
        return OST_HTTP_GETINFO_FAILED;
    }
    if (status < 200 || status > 299) {
        // The body of such an answer is not a reply of the API and is dropped.
        if (pErrorCode) *pErrorCode = status;
        fprintf(stderr, "curl response code %ld\n", status);
        return OST_HTTP_STATUS_FAILED;
    }
    char* copy = static_cast<char*>(calloc(reply.size() + 1, 1));
    if (!copy) return OST_HTTP_NO_MEM;
    memcpy(copy, reply.data(), reply.size());
    *strResponse = copy;
    return OST_HTTP_SUCCESS;
}

int OstHttpPosts(const char* pszUrl, const char* pszUid, const char* pszAppendData, const size_t* puConnnectTime,
                 const size_t* puOprTimeOut, char** strResponse, long* pErrorCode)
{
    if (!pszUrl || !*pszUrl || !strResponse) return OST_HTTP_INVALID_PARAM;
    if (pErrorCode) *pErrorCode = 0;
    std::string reply;
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    int ret = http_prepare(pszUrl, pszUid, pszAppendData, puConnnectTime, puOprTimeOut, &reply, &curl, &headers);
    if (ret != OST_HTTP_SUCCESS) return ret;
    ret = http_finish(curl, curl_easy_perform(curl), reply, strResponse, pErrorCode);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ret;
}

// ---- the same POST on the event loop ----
// One multi handle while transfers are in flight, with a poll handle per socket libcurl watches
// and one timer for libcurl's time-outs. Everything runs on the loop thread; when the last
// transfer is done the multi handle and its loop handles go, so nothing stays on the loop between
// requests.

struct http_xfer {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string post;   // the request body, kept for libcurl until the transfer ends
    std::string reply;  // the reply body as it arrives
    ost_http_done_t done;
};

struct http_sock {
    uv_poll_t poll;
    curl_socket_t fd;
};

static CURLM* s_multi = nullptr;
static uv_timer_t* s_multi_timer = nullptr;
static std::set<http_xfer*> s_xfers;
static std::set<http_sock*> s_socks;

static void sock_closed(uv_handle_t* h)
{
    delete static_cast<http_sock*>(h->data);
}

static void timer_closed(uv_handle_t* h)
{
    delete reinterpret_cast<uv_timer_t*>(h);
}

static void sock_release(http_sock* hs)
{
    s_socks.erase(hs);
    uv_poll_stop(&hs->poll);
    uv_close(reinterpret_cast<uv_handle_t*>(&hs->poll), sock_closed);
}

static void xfer_free(http_xfer* x)
{
    s_xfers.erase(x);
    if (x->curl) {
        if (s_multi) curl_multi_remove_handle(s_multi, x->curl);
        curl_easy_cleanup(x->curl);
    }
    curl_slist_free_all(x->headers);
    delete x;
}

// The multi handle and its loop handles go (no transfer may be left).
static void multi_teardown(void)
{
    if (s_multi) {
        CURLM* m = s_multi;
        s_multi = nullptr;
        curl_multi_cleanup(m);  // may still report sockets as removed
    }
    while (!s_socks.empty()) sock_release(*s_socks.begin());
    if (s_multi_timer) {
        uv_timer_stop(s_multi_timer);
        uv_close(reinterpret_cast<uv_handle_t*>(s_multi_timer), timer_closed);
        s_multi_timer = nullptr;
    }
}

// Hands every finished transfer to its owner; the multi handle goes when none is left.
static void multi_collect(void)
{
    CURLMsg* msg;
    int left = 0;
    while (s_multi && (msg = curl_multi_info_read(s_multi, &left)) != nullptr) {
        if (msg->msg != CURLMSG_DONE) continue;
        http_xfer* x = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
        if (!x) continue;
        const CURLcode res = msg->data.result;
        char* reply = nullptr;
        long sub = 0;
        const int ret = http_finish(x->curl, res, x->reply, &reply, &sub);
        ost_http_done_t done = std::move(x->done);
        xfer_free(x);
        if (done) done(ret, reply, sub);
        else free(reply);
    }
    if (s_xfers.empty()) multi_teardown();
}

static void multi_act(curl_socket_t fd, int flags)
{
    int running = 0;
    if (s_multi) curl_multi_socket_action(s_multi, fd, flags, &running);
    multi_collect();
}

static void on_poll(uv_poll_t* h, int status, int events)
{
    http_sock* hs = static_cast<http_sock*>(h->data);
    int flags = 0;
    if (status < 0) flags |= CURL_CSELECT_ERR;
    if (events & UV_READABLE) flags |= CURL_CSELECT_IN;
    if (events & UV_WRITABLE) flags |= CURL_CSELECT_OUT;
    multi_act(hs->fd, flags);
}

static void on_multi_timer(uv_timer_t*)
{
    multi_act(CURL_SOCKET_TIMEOUT, 0);
}

static int on_socket(CURL*, curl_socket_t fd, int action, void*, void* socketp)
{
    http_sock* hs = static_cast<http_sock*>(socketp);
    if (action == CURL_POLL_REMOVE) {
        if (hs) {
            if (s_multi) curl_multi_assign(s_multi, fd, nullptr);
            sock_release(hs);
        }
        return 0;
    }
    if (!hs) {
        hs = new (std::nothrow) http_sock;
        if (!hs) return -1;
        if (uv_poll_init_socket(cl_uv_loop(), &hs->poll, fd) != 0) {
            delete hs;
            return -1;
        }
        hs->fd = fd;
        hs->poll.data = hs;
        s_socks.insert(hs);
        curl_multi_assign(s_multi, fd, hs);
    }
    int events = 0;
    if (action & CURL_POLL_IN) events |= UV_READABLE;
    if (action & CURL_POLL_OUT) events |= UV_WRITABLE;
    uv_poll_start(&hs->poll, events, on_poll);
    return 0;
}

static int on_multi_timeout(CURLM*, long timeout_ms, void*)
{
    if (!s_multi_timer) return -1;
    if (timeout_ms < 0) uv_timer_stop(s_multi_timer);
    else uv_timer_start(s_multi_timer, on_multi_timer, static_cast<uint64_t>(timeout_ms), 0);
    return 0;
}

static bool multi_setup(void)
{
    if (s_multi) return true;
    uv_timer_t* t = new (std::nothrow) uv_timer_t;
    if (!t) return false;
    if (uv_timer_init(cl_uv_loop(), t) != 0) {
        delete t;
        return false;
    }
    s_multi = curl_multi_init();
    s_multi_timer = t;
    if (!s_multi) {
        multi_teardown();
        return false;
    }
    curl_multi_setopt(s_multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(s_multi, CURLMOPT_TIMERFUNCTION, on_multi_timeout);
    return true;
}

int OstHttpPostAsync(const char* pszUrl, const std::string& body, const size_t* puConnnectTime,
                     const size_t* puOprTimeOut, ost_http_done_t done)
{
    if (!pszUrl || !*pszUrl) return OST_HTTP_INVALID_PARAM;
    http_xfer* x = new (std::nothrow) http_xfer;
    if (!x) return OST_HTTP_NO_MEM;
    x->post = body;
    int ret = http_prepare(pszUrl, nullptr, x->post.c_str(), puConnnectTime, puOprTimeOut, &x->reply, &x->curl,
                           &x->headers);
    if (ret != OST_HTTP_SUCCESS) {
        delete x;
        return ret;
    }
    curl_easy_setopt(x->curl, CURLOPT_PRIVATE, x);
    x->done = std::move(done);
    s_xfers.insert(x);
    if (!multi_setup() || curl_multi_add_handle(s_multi, x->curl) != CURLM_OK) {
        x->done = nullptr;
        xfer_free(x);
        if (s_xfers.empty()) multi_teardown();
        return OST_HTTP_NO_MEM;
    }
    return OST_HTTP_SUCCESS;
}

void OstHttpAbandonAll(void)
{
    while (!s_xfers.empty()) xfer_free(*s_xfers.begin());
    multi_teardown();
}

size_t OstHttpInFlight(void)
{
    return s_xfers.size();
}
