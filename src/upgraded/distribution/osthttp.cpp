// HTTP POST transport on libcurl's easy interface: a fresh handle per request, the reply body
// collected in a growable string and handed out as one malloc'ed copy.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

int OstHttpPosts(const char* pszUrl, const char* pszUid, const char* pszAppendData, const size_t* puConnnectTime,
                 const size_t* puOprTimeOut, char** strResponse, long* pErrorCode)
{
    if (!pszUrl || !*pszUrl || !strResponse) return OST_HTTP_INVALID_PARAM;
    if (pErrorCode) *pErrorCode = 0;

    CURL* curl = curl_easy_init();
    if (!curl) return OST_HTTP_NO_MEM;
    // An empty "Expect:" header keeps libcurl from waiting for a 100-continue on larger bodies.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (!headers) {
        fprintf(stderr, "curl_easy_init or curl_slist_append failed!\n");
        curl_easy_cleanup(curl);
        return OST_HTTP_SETOPT_FAILED;
    }

    std::string body;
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
    rc |= curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    rc |= curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
    rc |= curl_easy_setopt(curl, CURLOPT_POSTFIELDS, pszAppendData ? pszAppendData : "");
    rc |= curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    int ret = OST_HTTP_SUCCESS;
    if (rc != 0) {
        fprintf(stderr, "curl_easy_setopt failed with err = %d!\n", rc);
        ret = OST_HTTP_SETOPT_FAILED;
    } else {
        CURLcode res = curl_easy_perform(curl);
        long status = 0;
        if (res != CURLE_OK) {
            if (pErrorCode) *pErrorCode = res;
            fprintf(stderr, "curl_easy_perform failed msg: %s\n", curl_easy_strerror(res));
            ret = OST_HTTP_PERFORM_FAILED;
        } else if ((res = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status)) != CURLE_OK) {
            if (pErrorCode) *pErrorCode = res;
            fprintf(stderr, "curl_easy_perform failed msg: %s\n", curl_easy_strerror(res));
            ret = OST_HTTP_GETINFO_FAILED;
        } else if (status < 200 || status > 299) {
            // The body of such an answer is not a reply of the API and is dropped.
            if (pErrorCode) *pErrorCode = status;
            fprintf(stderr, "curl response code %ld\n", status);
            ret = OST_HTTP_STATUS_FAILED;
        } else {
            char* copy = static_cast<char*>(calloc(body.size() + 1, 1));
            if (!copy) {
                ret = OST_HTTP_NO_MEM;
            } else {
                memcpy(copy, body.data(), body.size());
                *strResponse = copy;
            }
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ret;
}
