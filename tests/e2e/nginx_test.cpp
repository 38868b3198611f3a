// nginx_test.cpp: a real web server (nginx) behind the daemon, with real clients: curl for
// downloads, HEAD and conditional requests, keep-alive and uploads; Python's http.client and
// Node's http module for replies that the proxy re-encodes as chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"
#include "nginx.hpp"
#include "reply_reader.hpp"

namespace
{

using e2e::run_program;
using e2e::run_result;

// The same n and seed give the same bytes on every run, so a test can rebuild a file's expected
// content instead of keeping it. All 256 byte values can occur, NUL and line feeds included; n = 0
// gives an empty string.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& ch : out)
        ch = static_cast<char>(gen() & 0xff);
    return out;
}

// A final line feed adds no empty element: "a\nb\n" gives two lines and "" gives none, so size()
// on a log is its number of records. A carriage return before the line feed stays in the line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The distinct server-side connection numbers in nginx's access log.
std::set<std::string> server_connections(const std::string& log)
{
    std::set<std::string> out;
    // The number is the text before the first space. A line without a space goes in whole, since
    // find() then gives npos.
    for (const std::string& line : lines_of(log))
        out.insert(line.substr(0, line.find(' ')));
    return out;
}

// Each test gets a fresh nginx and a fresh daemon. nginx starts first because the proxy's
// configuration needs its port, and it stops last.
struct Nginx : ::testing::Test {
    e2e::nginx_server web;
    e2e::daemon proxy;

    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown still runs.
        if (!e2e::nginx_server::available())
            GTEST_SKIP() << "nginx is not installed";
        if (run_program({"curl", "--version"}, 5000).status != 0)
            GTEST_SKIP() << "curl is not installed";
        // The uploads need both extra settings: no test creates the upload directory, so nginx has
        // to, and its default body limit of 1 MiB would refuse the 3 MiB file with a 413.
        ASSERT_TRUE(web.start("    location /ssi/ { ssi on; chunked_transfer_encoding off; }\n"
                              "    location /upload/ { dav_methods PUT; create_full_put_path on;"
                              " client_max_body_size 64m; }\n"))
            << web.error_log();
        // PUT is the upload method of nginx's file store, so the PUT check is off here.
        ASSERT_TRUE(proxy.start("webserver 127.0.0.1 " + std::to_string(web.port) +
                                "\nenable_sec_method no\n"))
            << proxy.stderr_text();
    }
    void TearDown() override
    {
        // A skip or a failed assertion in SetUp can end it before the proxy has started, and then
        // there is no process to stop.
        if (proxy.pid != 0) {
            EXPECT_EQ(0, proxy.stop());
        }
        web.stop();
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(proxy.port) + path;
    }
    run_result curl(std::vector<std::string> args)
    {
        // These go in front of the test's own arguments. -sS drops the progress meter but keeps
        // error messages for r.err. curl's limit of 30 s lies below the 40 s given to run_program,
        // so a stalled transfer ends with curl's own status and message.
        args.insert(args.begin(), {"curl", "-sS", "--max-time", "30"});
        return run_program(args, 40000);
    }
};

TEST_F(Nginx, DownloadsMatchByteForByteOnOneConnection)
{
    const size_t sizes[] = {0, 1, 4088, 10000, (size_t{1} << 20) + 7, size_t{5} << 20};
    // curl writes this once per transfer and turns the escaped \n into a line feed itself.
    // num_connects counts the new connections that the transfer had to open.
    std::vector<std::string> args = {"-w", "%{http_code} %{size_download} %{num_connects}\\n"};
    for (size_t n : sizes) {
        std::string name = "/f" + std::to_string(n) + ".bin";
        // The size serves as the seed too, so the loop below can make the same bytes again from
        // the size alone.
        ASSERT_TRUE(e2e::write_file(web.root + name, random_bytes(n, static_cast<unsigned>(n))));
        // Each -o belongs to the URL that follows it. All URLs go to one curl process, which
        // fetches them in order; separate processes could not share a connection.
        args.insert(args.end(), {"-o", web.dir + "/got" + std::to_string(n), url(name)});
    }
    run_result r = curl(args);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(std::size(sizes), lines.size()) << r.out;
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(sizes[i]);
        std::string connects = i == 0 ? "1" : "0"; // curl reused the client connection
        // For the fourth size the line must be "200 10000 0": status, body bytes, no new
        // connection.
        EXPECT_EQ("200 " + std::to_string(sizes[i]) + " " + connects, lines[i]);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(e2e::read_file(web.dir + "/got" + std::to_string(sizes[i])) ==
                    random_bytes(sizes[i], static_cast<unsigned>(sizes[i])));
    }
    // All six requests must show one connection number in nginx's log: the proxy kept its server
    // side open too, even after the empty file.
    EXPECT_EQ(1u, server_connections(web.access_log()).size()) << web.access_log();
}

TEST_F(Nginx, HeadAndConditionalRequestsKeepTheConnection)
{
    const std::string body = random_bytes(30000, 5);
    ASSERT_TRUE(e2e::write_file(web.root + "/page.bin", body));
    run_result head = curl({"-I", url("/page.bin")});
    ASSERT_EQ(0, head.status) << head.err;
    std::string etag = e2e::header_value(head.out, "ETag");
    std::string modified = e2e::header_value(head.out, "Last-Modified");
    ASSERT_FALSE(etag.empty()) << head.out;
    ASSERT_FALSE(modified.empty());
    EXPECT_EQ("30000", e2e::header_value(head.out, "Content-Length"));
    // A line end left on either value would split the request header built from it below. The
    // erase cuts everything after the last character that is not CR or LF.
    etag.erase(etag.find_last_not_of("\r\n") + 1);
    modified.erase(modified.find_last_not_of("\r\n") + 1);

    const std::string fmt = "%{http_code} %{size_download}\\n";
    const std::string got = web.dir + "/got";
    // --next starts an operation with fresh options, so -sS, -o and -w are repeated for each one,
    // and the --max-time from curl() covers only the first. The two validators go in separate
    // requests because a server ignores If-Modified-Since when If-None-Match is present.
    run_result r = curl({"-o",
                         "/dev/null",
                         "-w",
                         fmt,
                         "-H",
                         "If-None-Match: " + etag,
                         url("/page.bin"),
                         "--next",
                         "-sS",
                         "-o",
                         "/dev/null",
                         "-w",
                         fmt,
                         "-H",
                         "If-Modified-Since: " + modified,
                         url("/page.bin"),
                         "--next",
                         "-sS",
                         "-I",
                         "-o",
                         "/dev/null",
                         "-w",
                         fmt,
                         url("/page.bin"),
                         "--next",
                         "-sS",
                         "-o",
                         got,
                         "-w",
                         fmt,
                         url("/page.bin")});
    ASSERT_EQ(0, r.status) << r.err;
    // Both conditional requests and the HEAD download no body; the plain GET after them must get
    // all 30000 bytes.
    EXPECT_EQ("304 0\n304 0\n200 0\n200 30000\n", r.out);
    EXPECT_TRUE(e2e::read_file(got) == body);

    // The proxy keeps the client connection after a 304 and after a HEAD reply (whatever
    // Connection line it announced), and the next reply on it is whole.
    e2e::client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send(e2e::get_request("/page.bin", "If-None-Match: " + etag + "\r\n")));
    EXPECT_EQ(304, e2e::read_reply(c).status);
    ASSERT_TRUE(c.send("HEAD /page.bin HTTP/1.1\r\nHost: test.local\r\n\r\n"));
    // A HEAD reply can announce Content-Length: 30000 with no body behind it. The reader has to
    // know that, or it would wait for bytes that never come.
    e2e::reply_read h = e2e::read_reply(c, true);
    EXPECT_EQ(200, h.status);
    ASSERT_TRUE(c.send(e2e::get_request("/page.bin")));
    e2e::reply_read full = e2e::read_reply(c);
    EXPECT_TRUE(full.complete);
    EXPECT_TRUE(full.body == body);
    // Bytes left over here would mean that the proxy sent more than the replies' framing allowed.
    EXPECT_TRUE(c.pending.empty());
}

TEST_F(Nginx, KeepAliveReuseAcrossManyRequests)
{
    ASSERT_TRUE(e2e::write_file(web.root + "/small.html", "<p>small</p>\n"));
    std::vector<std::string> args = {"-w", "%{http_code} %{num_connects}\\n"};
    const int count = 100;
    // The query makes each URL distinct while nginx still serves the same file.
    for (int i = 0; i < count; i++)
        args.insert(args.end(), {"-o", "/dev/null", url("/small.html?n=" + std::to_string(i))});
    run_result r = curl(args);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(static_cast<size_t>(count), lines.size());
    for (int i = 0; i < count; i++)
        EXPECT_EQ(i == 0 ? "200 1" : "200 0", lines[static_cast<size_t>(i)]) << i;
    std::string log = web.access_log();
    // One log line per request: none was answered without the server and none was sent to it
    // twice.
    EXPECT_EQ(static_cast<size_t>(count), lines_of(log).size());
    EXPECT_EQ(1u, server_connections(log).size()) << log;
}

TEST_F(Nginx, UploadsOfSeveralSizesArriveIntact)
{
    // curl asks for 100-continue above 1 MiB, so the largest upload goes through the wait.
    const size_t sizes[] = {1, 1000, 70000, size_t{3} << 20};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        // Not "u" + std::to_string(n): g++ 12 at -O3 reports a false -Wrestrict overlap there.
        std::string name = "u";
        name += std::to_string(n) + ".txt";
        std::string source = web.dir + "/" + name;
        std::string text = e2e::plain_bytes(n, static_cast<unsigned>(n)); // no attack pattern
        ASSERT_TRUE(e2e::write_file(source, text));
        // -T makes curl send a PUT. nginx answers 201 for a file it creates and 204 for one it
        // replaces; the size in the name makes each file new.
        run_result put =
            curl({"-o", "/dev/null", "-w", "%{http_code}", "-T", source, url("/upload/" + name)});
        ASSERT_EQ(0, put.status) << put.err;
        EXPECT_EQ("201", put.out);
        EXPECT_TRUE(e2e::read_file(web.root + "/upload/" + name) == text);
        // With neither -o nor -w, curl's standard output is exactly the body, so this checks the
        // way back through the proxy as well.
        run_result back = curl({url("/upload/" + name)});
        EXPECT_TRUE(back.out == text);
    }
}

// http.client removes the chunk framing, so len(body) is the page's own size. Each body must be
// read to its end before the connection can take the next request.
const char* const python_client = R"py(
import http.client, sys
port, path, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
for i in range(2):
    c.request('GET', path)
    r = c.getresponse()
    body = r.read()
    open(out + str(i), 'wb').write(body)
    print(r.status, r.getheader('Transfer-Encoding'), len(body))
c.close()
)py";

// The second request starts only when the first body has ended, and the agent's single kept socket
// is there for it to reuse. Destroying the agent lets the process exit; the unref'd timer does not
// hold it open. A time-out exits with 2 and an error with 1, which the status check in the test
// catches.
const char* const node_client = R"js(
const http = require('http'), fs = require('fs');
const [port, path, out] = process.argv.slice(1);
const agent = new http.Agent({keepAlive: true, maxSockets: 1});
setTimeout(() => { console.log('timeout'); process.exit(2); }, 10000).unref();
function one(i) {
  const req = http.get({host: '127.0.0.1', port: Number(port), path, agent}, (res) => {
    const parts = [];
    res.on('data', (d) => parts.push(d));
    res.on('end', () => {
      const body = Buffer.concat(parts);
      fs.writeFileSync(out + i, body);
      console.log(res.statusCode, res.headers['transfer-encoding'], body.length);
      if (i === 0) one(1); else agent.destroy();
    });
  });
  req.on('error', (e) => { console.log('error', e.message); process.exit(1); });
}
one(0);
)js";

TEST_F(Nginx, PythonAndNodeReadReencodedReplies)
{
    // nginx sends server-side includes without a length and closes after them; the proxy
    // re-encodes such a body as chunks for HTTP/1.1 clients and keeps their connection.
    std::string page;
    for (int i = 0; i < 400; i++)
        page += "<p>line " + std::to_string(i) + " " + e2e::plain_bytes(40, i) + "</p>\n";
    std::filesystem::create_directories(web.root + "/ssi");
    ASSERT_TRUE(e2e::write_file(web.root + "/ssi/page.html", page));
    struct client_case {
        const char* name;
        std::string program;
        std::string script;
        std::string flag;
    };
    const client_case clients[] = {
        {"python http.client", "python3", python_client, "-c"},
        {"node http",          "node",    node_client,   "-e"},
    };
    // Both scripts print this form for each reply: status, transfer encoding, decoded length. The
    // length must equal the source page's, so the chunk framing may not leak into the body.
    const std::string expected_line = "200 chunked " + std::to_string(page.size());
    for (const client_case& tc : clients) {
        SCOPED_TRACE(tc.name);
        // Unlike nginx and curl, a missing interpreter fails the test; the other client still gets
        // its turn.
        if (run_program({tc.program, "--version"}, 5000).status != 0) {
            ADD_FAILURE() << tc.program << " is not installed";
            continue;
        }
        std::string out = web.dir + "/" + tc.program + "_body";
        std::vector<std::string> args = {tc.program, tc.flag, tc.script};
        // Without "--" node could take the script's arguments for its own options. Python needs no
        // such mark: everything after the -c script goes to sys.argv.
        if (tc.program == "node")
            args.push_back("--");
        args.insert(args.end(), {std::to_string(proxy.port), "/ssi/page.html", out});
        run_result r = run_program(args, 20000);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(2u, lines.size()) << r.out;
        for (const std::string& line : lines)
            EXPECT_EQ(expected_line, line);
        EXPECT_TRUE(e2e::read_file(out + "0") == page);
        EXPECT_TRUE(e2e::read_file(out + "1") == page);
    }
}

// nginx closes a kept connection after its keep-alive time-out; a request that the proxy sends
// on it as the close happens was never served, and goes again on a new connection. Each round
// pauses the client connection just past the time-out, at a slightly different point, so that
// some rounds meet the close while the request is on its way.
TEST(NginxKeepalive, RequestsJustPastTheServersIdleTimeOutAreServed)
{
    // No fixture here, because this nginx needs a time-out of its own.
    if (!e2e::nginx_server::available())
        GTEST_SKIP() << "nginx is not installed";
    e2e::nginx_server web;
    ASSERT_TRUE(web.start("    keepalive_timeout 200ms;\n")) << web.error_log();
    ASSERT_TRUE(e2e::write_file(web.root + "/k.html", "kept\n"));
    e2e::daemon proxy;
    ASSERT_TRUE(proxy.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n"))
        << proxy.stderr_text();
    e2e::client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send(e2e::get_request("/k.html")));
    ASSERT_EQ(200, e2e::read_reply(c).status);
    const int rounds = 40;
    for (int i = 0; i < rounds; i++) {
        SCOPED_TRACE(i);
        // The pauses step from 199 ms (i % 8 == 0) to 200.75 ms (i % 8 == 7) around the 200 ms
        // time-out, each length five times in 40 rounds. sleep_for may last longer, never shorter.
        std::this_thread::sleep_for(std::chrono::microseconds(199000 + 250 * (i % 8)));
        // The client never reconnects, so the proxy has to keep this connection while its server
        // side comes and goes.
        ASSERT_TRUE(c.send(e2e::get_request("/k.html?n=" + std::to_string(i))));
        e2e::reply_read r = e2e::read_reply(c);
        ASSERT_EQ(200, r.status) << r.head;
        EXPECT_EQ("kept\n", r.body);
    }
    c.close();
    EXPECT_EQ(0, proxy.stop());
    web.stop();
    // Read after nginx has stopped, when no further line can come.
    std::string log = web.access_log();
    // The opening request and 40 rounds make 41 lines. A request sent again must show up once,
    // since the closed connection never served it.
    EXPECT_EQ(static_cast<size_t>(rounds + 1), lines_of(log).size()) << log;
    // The time-out did end server connections: the rounds did not all share one.
    EXPECT_LT(1u, server_connections(log).size()) << log;
}

} // namespace
