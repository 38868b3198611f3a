// checks.hpp: the native attack checks, each with a stable numeric id. The ids name the checks
// in the metrics labels (check_id) and must never be renumbered: a dashboard or an alert that
// selects check_id="3" must keep meaning the same check across releases. A new check takes the
// next free id.
#pragma once
#include <cstdint>

enum check_id : uint8_t {
    CHECK_ID_METHOD = 1,    // enable_sec_method: PUT and the methods it refuses
    CHECK_ID_OVERFLOW = 2,  // enable_sec_overflow: overflow or special characters in the URL
    CHECK_ID_GETSQL = 3,    // enable_sec_getsql: SQL in the decoded URL
    CHECK_ID_XSS = 4,       // enable_sec_xss: cross-site scripting in the decoded URL
    CHECK_ID_COOKIESQL = 5, // enable_sec_cookiesql: SQL in a Cookie header
    CHECK_ID_POSTSQL = 6,   // enable_sec_postsql: SQL in the request body
    CHECK_ID_UPLOAD = 7,    // enable_sec_upload: a script in a multipart upload
};
constexpr int CHECK_ID_COUNT = 8; // ids run from 1; slot 0 stays unused

struct check_info {
    check_id id;
    const char* name; // the check label: the enable_sec_ directive without its prefix
};

constexpr check_info check_table[] = {
    {CHECK_ID_METHOD,    "method"   },
    {CHECK_ID_OVERFLOW,  "overflow" },
    {CHECK_ID_GETSQL,    "getsql"   },
    {CHECK_ID_XSS,       "xss"      },
    {CHECK_ID_COOKIESQL, "cookiesql"},
    {CHECK_ID_POSTSQL,   "postsql"  },
    {CHECK_ID_UPLOAD,    "upload"   },
};
static_assert(sizeof check_table / sizeof check_table[0] == CHECK_ID_COUNT - 1);
