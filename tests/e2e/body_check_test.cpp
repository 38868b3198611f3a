// body_check_test.cpp: the body checks of the real daemon give one verdict however the client
// cuts the body (by timing or by padding), up to body_check_limit and past it; multipart
// uploads are checked by part, so binary files pass and attacks in fields and scripts in
// file parts do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"
#include "reply_reader.hpp"
#include "tarnwall.hpp"

using namespace std::literals;

namespace
{

using e2e::backend_conn;
using e2e::client;
using e2e::plain_bytes;
using e2e::read_reply;
using e2e::reply_read;

const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";
const std::string boundary = "------------------------d74496d66958873e";
const std::string multipart_type =
    "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";

std::string part(const std::string& disposition, const std::string& data)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
std::string file_part(const std::string& data)
{
    return part("name=\"upload\"; filename=\"data.bin\"", data);
}
std::string form_end()
{
    return "--" + boundary + "--\r\n";
}

// Random bytes from a fixed seed.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& ch : out)
        ch = static_cast<char>(gen() & 0xff);
    return out;
}

// A PNG as an image editor writes it: signature, IHDR, an IDAT of compressed-looking bytes.
std::string png_bytes(size_t n)
{
    std::string png(
        "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0\x08\x06\0\0\0\x5c\x72\xa8\x66", 33);
    return png + "\0\x01\0\0IDAT"s + random_bytes(n, 7) + "\0\0\0\0IEND\xae\x42\x60\x82"s;
}

// gzip output of plain_bytes text, from the system's gzip.
std::string gzip_bytes(size_t n)
{
    std::string dir = e2e::make_temp_dir();
    std::string in = dir + "/in";
    if (dir.empty() || !e2e::write_file(in, plain_bytes(n, 5) + random_bytes(n / 4, 3)))
        return "";
    std::string out;
    if (FILE* p = popen(("gzip -c '" + in + "'").c_str(), "r")) {
        char block[4096];
        size_t k;
        while ((k = fread(block, 1, sizeof block, p)) > 0)
            out.append(block, k);
        pclose(p);
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    return out;
}

std::string post_head(size_t length, const std::string& type)
{
    return "POST /upload HTTP/1.1\r\nHost: test.local\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + type + "\r\n";
}

// The web server: records every request's body (by Content-Length) and answers "got <n>".
struct recorder {
    std::mutex lock;
    std::vector<std::string> bodies;
    std::vector<size_t> head_sizes;
    size_t bytes = 0; // body bytes received in all, whole requests or not

    void serve(backend_conn& bc)
    {
        for (int i = 0; i < 64; i++) {
            std::string head = bc.recv_head(10000);
            if (head.find("\r\n\r\n") == std::string::npos)
                return;
            std::string cl = e2e::header_value(head, "Content-Length");
            size_t n = cl.empty() ? 0 : std::stoul(cl);
            std::string body = bc.recv_exact(n, 10000);
            {
                std::lock_guard<std::mutex> g(lock);
                bytes += body.size();
                head_sizes.push_back(head.size());
                if (body.size() == n)
                    bodies.push_back(body);
            }
            if (body.size() < n || !bc.send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                            std::to_string(4 + std::to_string(n).size()) +
                                            "\r\n\r\ngot " + std::to_string(n)))
                return;
        }
    }
};

struct BodyCheck : ::testing::Test {
    e2e::backend web;
    e2e::daemon proxy;
    recorder rec;

    void start(const std::string& lines)
    {
        ASSERT_TRUE(web.start([this](backend_conn& bc) { rec.serve(bc); }));
        ASSERT_TRUE(proxy.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n" + lines))
            << proxy.stderr_text();
    }
    void TearDown() override
    {
        EXPECT_EQ(0, proxy.stop());
        web.stop();
    }
    size_t server_bytes()
    {
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.bytes;
    }

    // Sends head and body cut at the given body offsets, pausing between the sends; the
    // status of the reply (302 refused, 200 forwarded; 0 none).
    int send_cut(const std::string& type, const std::string& body, std::vector<size_t> cuts,
                 bool head_alone)
    {
        client c;
        if (!c.connect(proxy.port))
            return -1;
        std::string head = post_head(body.size(), type);
        size_t at = 0;
        std::vector<std::string> sends;
        if (head_alone)
            sends.push_back(head);
        cuts.push_back(body.size());
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (size_t cut : cuts) {
            std::string piece = body.substr(at, cut - at);
            if (sends.empty())
                piece = head + piece;
            sends.push_back(piece);
            at = cut;
        }
        for (const std::string& s : sends) {
            if (!c.send(s))
                break; // a refusal may come before the last send
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        reply_read r = read_reply(c, false, 10000);
        if (r.status == 200) {
            EXPECT_EQ("got " + std::to_string(body.size()), r.body);
            std::lock_guard<std::mutex> g(rec.lock);
            EXPECT_TRUE(!rec.bodies.empty() && rec.bodies.back() == body);
        }
        return r.status;
    }
};

struct cut_case {
    const char* name;
    std::string type;
    std::string body;
    size_t at; // the attack starts here; the cuts fall into it
    int status;
};

// Every way of cutting gives the body's one verdict: at once with the head, the head alone
// first, and cut inside the attack by a pause (timing) or at 16 KiB.
void expect_same_verdict(BodyCheck& t, const cut_case& tc)
{
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.status, t.send_cut(tc.type, tc.body, {}, false)) << "at once";
    EXPECT_EQ(tc.status, t.send_cut(tc.type, tc.body, {}, true)) << "head first";
    EXPECT_EQ(tc.status, t.send_cut(tc.type, tc.body, {tc.at + 4}, true)) << "two sends";
    EXPECT_EQ(tc.status, t.send_cut(tc.type, tc.body, {16384, tc.at + 6}, false)) << "three";
}

// The attack starts at body offset at, with the padding before it.
std::vector<cut_case> straddling_cases(size_t at)
{
    const std::string sql = "&id=1' or 1=1-- &";
    const std::string shell = "<?php eval($_POST['c']); ?>";
    std::string sql_form = plain_bytes(at) + sql + plain_bytes(5000, 2);
    std::string clean_form = plain_bytes(at) + "&id=1 or 1=1 &" + plain_bytes(5000, 2);
    std::string head = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.php\"\r\n\r\n";
    std::string pad = plain_bytes(at - head.size(), 3);
    std::string shell_form = head + pad + shell + plain_bytes(3000, 4) + "\r\n" + form_end();
    std::string field_head =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n";
    std::string field_form = field_head + plain_bytes(at - field_head.size(), 5) + sql +
                             plain_bytes(3000, 6) + "\r\n" + form_end();
    std::vector<cut_case> cases;
    cases.push_back({"post SQL across 16 KiB", form_type, sql_form, at, 302});
    cases.push_back({"the same without the quote", form_type, clean_form, at, 200});
    cases.push_back({"upload script across 16 KiB", multipart_type, shell_form, at, 302});
    cases.push_back({"SQL in a form field across 16 KiB", multipart_type, field_form, at, 302});
    return cases;
}

TEST_F(BodyCheck, HeldBodyGetsOneVerdictHoweverItIsCut)
{
    start("enable_sec_upload yes\n");
    // Padding decides where a relay through fixed-size buffers cuts: across 16 KiB, and
    // across the 16th KiB after the forwarded head (a 1024-byte request copy holds the head
    // and the first body bytes), whose size a clean request of the same form shows.
    ASSERT_EQ(200, send_cut(form_type, plain_bytes(20000), {}, true));
    size_t head = 0;
    {
        std::lock_guard<std::mutex> g(rec.lock);
        ASSERT_FALSE(rec.head_sizes.empty());
        head = rec.head_sizes.back();
    }
    ASSERT_LT(head, 1024u);
    for (size_t at : {size_t{16384 - 7}, 1024 - head + 15 * 1024 - 7}) {
        SCOPED_TRACE(at);
        for (const cut_case& tc : straddling_cases(at))
            expect_same_verdict(*this, tc);
    }
}

TEST_F(BodyCheck, RefusedHeldBodyNeverReachesTheServer)
{
    start("enable_sec_upload yes\n");
    std::vector<cut_case> cases = straddling_cases(16384 - 7);
    for (const cut_case& tc : cases) {
        if (tc.status != 302)
            continue;
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(302, send_cut(tc.type, tc.body, {tc.at + 4}, true));
    }
    EXPECT_EQ(0u, server_bytes());
    EXPECT_TRUE(proxy.log_shows("Post SQL Attack:")) << proxy.log();
    EXPECT_TRUE(proxy.log_shows("Upload Webshell Attack:")) << proxy.log();
}

TEST_F(BodyCheck, PastTheLimitEveryPieceIsCheckedWithTheEndOfTheOneBefore)
{
    // With a limit of 4096 the first piece ends at limit + carry, each later one limit on.
    start("enable_sec_upload yes\nbody_check_limit 4096\n");
    const size_t first = 4096 + CONN_BODY_CARRY;
    const size_t second = first + 4096;
    const std::string sql = "&id=1' or 1=1-- &";
    const std::string shell = "<?php eval($_POST['c']); ?>";
    std::string head = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.php\"\r\n\r\n";
    std::vector<cut_case> cases;
    for (size_t edge : {first, second}) {
        size_t at = edge - 7;
        cases.push_back({"post SQL across a piece edge", form_type,
                         plain_bytes(at) + sql + plain_bytes(20000, 2), at, 302});
        cases.push_back({"upload script across a piece edge", multipart_type,
                         head + plain_bytes(at - head.size(), 3) + shell + plain_bytes(20000, 4) +
                             "\r\n" + form_end(),
                         at, 302});
    }
    cases.push_back({"clean form past the limit", form_type, plain_bytes(40000), 20000, 200});
    for (const cut_case& tc : cases)
        expect_same_verdict(*this, tc);
}

struct upload_case {
    const char* name;
    std::string body;
};

TEST_F(BodyCheck, BinaryUploadsAreForwardedWithTheDefaultSwitches)
{
    start("");
    std::string gz = gzip_bytes(200000);
    ASSERT_GT(gz.size(), 1000u);
    const std::string note = part("name=\"note\"", "a plain note");
    const std::string two_files =
        file_part(random_bytes(90000, 12)) + file_part(random_bytes(90000, 13)) + form_end();
    const upload_case cases[] = {
        {"small PNG",           file_part(png_bytes(3000)) + form_end()  },
        {"large PNG",           file_part(png_bytes(300000)) + form_end()},
        {"gzip beside a field", note + file_part(gz) + form_end()        },
        {"random bytes",        file_part(random_bytes(50000,              11)) + form_end()},
        {"two files, large",                     two_files                                            },
    };
    for (const upload_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The file's bytes alone would be refused: they are what the SQL check must not see.
        EXPECT_EQ(200, send_cut(multipart_type, tc.body, {tc.body.size() / 3}, true));
    }
}

TEST_F(BodyCheck, AttacksInsideMultipartBodiesAreRefused)
{
    start("enable_sec_upload yes\n");
    const std::string shell = "<?php system($_GET['cmd']); ?>";
    const std::string png = png_bytes(2000);
    const std::string shell_part = part("name=\"f\"; filename=\"s.php\"", shell);
    const std::string sql_field = part("name=\"id\"", "1' or 1=1-- ");
    const std::string large_a = file_part(plain_bytes(200000, 8));
    const std::string large_b = file_part(plain_bytes(200000));
    const std::string unclosed = part("name=\"id\"", "1");
    const upload_case refused[] = {
        {"web shell in a file part",          shell_part + form_end()                },
        {"web shell after a large file",      large_a + shell_part + form_end()      },
        {"SQL in a field beside a file",      file_part(png) + sql_field + form_end()},
        {"SQL in a field after a large file", large_b + sql_field + form_end()       },
        {"no closing delimiter",              unclosed                               },
    };
    for (const upload_case& tc : refused) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(302, send_cut(multipart_type, tc.body, {}, true));
    }
    EXPECT_TRUE(proxy.log_shows("Upload Webshell Attack:")) << proxy.log();
    EXPECT_TRUE(proxy.log_shows("Post SQL Attack:")) << proxy.log();
    EXPECT_TRUE(proxy.log_shows("Malformed Multipart Body:")) << proxy.log();
    // The same script as a field's value is text, not an upload: the SQL check has no quarrel.
    std::string field = part("name=\"code\"", "<?php echo 1 ?>") + form_end();
    EXPECT_EQ(200, send_cut(multipart_type, field, {}, true));
}

} // namespace
