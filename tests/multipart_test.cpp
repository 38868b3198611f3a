// multipart_test.cpp: the multipart/form-data scanner: which bytes are fields, files and
// framing, the same however the body is cut, and the bodies it refuses.
#include "multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "guarded_memory.hpp"

using namespace std::literals;

namespace
{

// The spans of one parse, turned back into text: "kind part:bytes|" per part and kind.
struct collected {
    // The span offsets index this whole body, not the piece being fed, so it has to be set before
    // the first feed and outlive the parse.
    std::string_view body;
    std::string text;
    // Starting at 0 makes a first span of kind T, F or U open a new entry even when its part is 0,
    // as the preamble does in "T0:junk".
    int32_t last_kind = 0;
    uint32_t last_part = 0;
    uint64_t last_end = 0;
    uint64_t kind_start = 0;
    // Once cleared it stays cleared, so one bad span anywhere in the parse fails the test's check
    // at the end.
    bool ordered = true;
};

// The callback given to multipart_feed and multipart_finish; arg is the collected of this parse.
// It only records a broken rule in ordered, and the test reports it.
void collect(void* arg, const multipart_span* s)
{
    auto* c = static_cast<collected*>(arg);
    // A run is a stretch of spans with one kind and one part. Cutting the body may split a run
    // into several spans, and these are joined again here.
    bool same = c->last_kind == s->kind && c->last_part == s->part;
    // Spans must move forward, be non-empty and stay inside the body. Within a run they must also
    // touch and agree on kind_start. Between runs a gap is allowed, because delimiters are not
    // reported: in "junk\r\n--xyz" the preamble is bytes 0 to 4 and the next run starts at 11.
    if (s->start < c->last_end || s->end <= s->start || s->end > c->body.size() ||
        (same && (s->start != c->last_end || s->kind_start != c->kind_start)) ||
        s->kind_start > s->start)
        c->ordered = false;
    // The label is written once per run, so the text does not show where the body was cut.
    if (!same) {
        // Indexed by the span's kind, so the order has to follow the numeric values of the kinds;
        // a fourth kind would need an entry here.
        static constexpr const char* names[] = {"?", "T", "F", "U"};
        c->text += std::string(c->text.empty() ? "" : "|") + names[s->kind] +
                   std::to_string(s->part) + ":";
    }
    // The bytes come from the body by offset, so an offset counted from the start of a piece would
    // produce the wrong text. An end past the body is clamped by substr, while a start past it
    // throws.
    c->text.append(c->body.substr(s->start, s->end - s->start));
    c->last_kind = s->kind;
    c->last_part = s->part;
    c->last_end = s->end;
    c->kind_start = s->kind_start;
}

// Feeds body in pieces of step bytes (each in guarded memory, so a read past a piece crashes).
int parse(std::string_view boundary, std::string_view body, size_t step, collected* out)
{
    // One parser state lives across all the pieces; it has to carry a delimiter or header that a
    // cut splits.
    multipart m;
    multipart_init(&m, boundary.data(), static_cast<int>(boundary.size()));
    out->body = body;
    // The last piece may be shorter than step, as substr clamps it. An empty body skips the loop,
    // so a step of 0 is harmless there but would never end with a non-empty body.
    for (size_t at = 0; at < body.size(); at += step) {
        // The copy lasts for one turn of the loop, so the parser cannot rely on the bytes of an
        // earlier piece still being there.
        guarded_memory g(body.substr(at, step));
        // A refusal ends the parse at once, without a call to multipart_finish.
        if (multipart_feed(&m, g.data(), static_cast<int>(g.size()), collect, out) != MULTIPART_OK)
            return MULTIPART_BAD;
    }
    // The end of input is judged here: a body can pass through each feed and still be refused for
    // lacking its close delimiter.
    return multipart_finish(&m, collect, out);
}

struct body_case {
    const char* name;
    std::string_view body; // boundary "xyz"
    int result;
    // The expected text in the format of collect, compared only when result is MULTIPART_OK;
    // refused bodies leave it empty.
    std::string_view spans;
};
// By its first header this part is a field, by its second a file, so accepting it would mean
// choosing between two readings.
constexpr std::string_view two_dispositions =
    "--xyz\r\nContent-Disposition: form-data; name=a\r\n"
    "Content-Disposition: form-data; name=a; filename=b\r\n\r\nv\r\n--xyz--"sv;
// A T run holds what follows the boundary up to and including the blank line, and the closing "--"
// with the epilogue counts as the T run of one more part. An empty value has no F run at all. In
// the near-delimiter case the first CR after "--xy" is data and the second one starts the real
// delimiter, giving "\r\n--xy\r".
const body_case body_cases[] = {
    {"field and file",
     "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"
     "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p.png\"\r\n"
     "Content-Type: image/png\r\n\r\n\x89PNG'--\r\n--xyz--\r\n"sv,                                                             MULTIPART_OK,
     "T1:\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n|F1:value|"
     "T2:\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p.png\"\r\n"
     "Content-Type: image/png\r\n\r\n|U2:\x89PNG'--|T3:--\r\n"sv                                                                                                                                             },
    {"preamble, padding, epilogue, names in any case",
     "junk\r\n--xyz \t\r\ncontent-DISPOSITION: form-data; FileName*=UTF-8''a\r\n\r\nx\r\n"
     "--xyz--tail"sv,                                                                                                          MULTIPART_OK,
     "T0:junk|T1: \t\r\ncontent-DISPOSITION: form-data; FileName*=UTF-8''a\r\n\r\n|U1:x|T2:--tail"sv                                                                                                         },
    {"a field named filename= stays a field",
     "--xyz\r\nContent-Disposition: form-data; name=\"filename=\\\";x\"\r\n\r\n' or 1=1\r\n"
     "--xyz--"sv,                                                                                                              MULTIPART_OK,
     "T1:\r\nContent-Disposition: form-data; name=\"filename=\\\";x\"\r\n\r\n|F1:' or 1=1|T2:--"sv                                                                                                           },
    {"near-delimiters are data",
     "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--xy\r\r\n--xyz--"sv,                                     MULTIPART_OK,
     "T1:\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n|F1:\r\n--xy\r|T2:--"sv                                                                                                                       },
    {"empty value",                                    "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--xyz--"sv,
     MULTIPART_OK,                                                                                                                            "T1:\r\nContent-Disposition: form-data; name=a\r\n\r\n|T2:--"sv},
    {"no close delimiter",
     "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--xyz\r\n"sv,                                                MULTIPART_BAD,
     ""sv                                                                                                                                                                                                    },
    {"boundary followed by a word",                    "--xyzw\r\n\r\nv\r\n--xyz--"sv,                                         MULTIPART_BAD, ""sv                                                           },
    {"folded header",                                  "--xyz\r\nA: b\r\n c\r\n\r\nv\r\n--xyz--"sv,                            MULTIPART_BAD, ""sv                                                           },
    {"CR in a header line",                            "--xyz\r\nA: b\rc\r\n\r\nv\r\n--xyz--"sv,                               MULTIPART_BAD, ""sv                                                           },
    {"no delimiter at all",                            "just text"sv,                                                          MULTIPART_BAD, ""sv                                                           },
    {"two dispositions",                               two_dispositions,                                                       MULTIPART_BAD, ""sv                                                           },
};

TEST(MultipartFeed, SpansAreTheSameHoweverTheBodyIsCut)
{
    for (const body_case& tc : body_cases) {
        SCOPED_TRACE(tc.name);
        // The whole body at once is the reference; steps of 1, 2 and 7 put cuts inside delimiters,
        // header names and values.
        for (size_t step : {tc.body.size(), size_t{1}, size_t{2}, size_t{7}}) {
            SCOPED_TRACE(step);
            collected c;
            ASSERT_EQ(tc.result, parse("xyz", tc.body, step, &c));
            // Checked for refused bodies too, since spans reported before the refusal must keep
            // the same rules.
            EXPECT_TRUE(c.ordered);
            if (tc.result == MULTIPART_OK) {
                EXPECT_EQ(tc.spans, c.text);
            }
        }
    }
}

TEST(MultipartFeed, HoldsBackNoMoreThanADelimiter)
{
    // A piece that ends inside a possible delimiter reports the data before it at once.
    std::string boundary(MULTIPART_MAX_BOUNDARY, 'b');
    std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=a\r\n\r\n";
    // The piece ends in CR LF, two dashes and 69 boundary bytes, 73 bytes that could still become
    // a delimiter. This needs MULTIPART_MAX_BOUNDARY to be above 69, or the delimiter would be
    // complete.
    std::string piece = head + "data" + "\r\n--" + boundary.substr(0, 69);
    multipart m;
    multipart_init(&m, boundary.data(), static_cast<int>(boundary.size()));
    collected c;
    // Set by hand because this test feeds the parser directly instead of through parse; collect
    // cuts its text out of it.
    c.body = piece;
    ASSERT_EQ(MULTIPART_OK,
              multipart_feed(&m, piece.data(), static_cast<int>(piece.size()), collect, &c));
    // The last reported byte is the final one of "data", so nothing of the possible delimiter has
    // been passed on as field content.
    EXPECT_EQ(head.size() + 4, c.last_end);
    EXPECT_LE(piece.size() - c.last_end, static_cast<size_t>(MULTIPART_MAX_HELD));
    // With no more input the held bytes cannot become a delimiter, and the body was never closed.
    EXPECT_EQ(MULTIPART_BAD, multipart_finish(&m, collect, &c));
}

// The name of each field as its spans carry it, "?" for none; a field whose spans disagree
// shows "differs".
struct field_names {
    std::vector<std::string> names;
    // Part 0 is the preamble, so the first field differs from this start value and pushes a name
    // before names.back() is used.
    uint32_t part = 0;
};

void collect_names(void* arg, const multipart_span* s)
{
    auto* f = static_cast<field_names*>(arg);
    // Only field spans are looked at, so a field with an empty value would leave no entry; the
    // bodies in FieldNames therefore give each field a value.
    if (s->kind != MULTIPART_FIELD)
        return;
    // A negative length means no name, while 0 is a real, empty name: name="" gives "" and not
    // "?".
    std::string name = s->name_len < 0 ? "?" : std::string(s->name, s->name_len);
    // A new part adds an entry; further spans of the same part must carry the same name.
    if (f->part != s->part)
        f->names.push_back(name);
    else if (f->names.back() != name)
        f->names.back() = "differs";
    f->part = s->part;
}

struct name_case {
    const char* disposition; // the Content-Disposition value
    const char* name;        // the field's name, "?" for none the parser vouches for
};
// A missing or doubtful name does not refuse the body: these cases all parse with MULTIPART_OK and
// only lose the name. Text inside a quoted value is not a parameter, so x="name=r" leaves the name
// q.
const name_case name_cases[] = {
    {"form-data; name=\"comment\"",     "comment"},
    {"form-data; name=comment",         "comment"},
    {"form-data;name=\"a b;c\"",        "a b;c"  },
    {"form-data; NAME=\"q\"",           "q"      },
    {"form-data; name = \"q\"",         "?"      },
    {"form-data; name=q; x=\"name=r\"", "q"      },
    {"form-data; x=name; name=q",       "q"      },
    {"form-data; name=\"\"",            ""       },
    {"form-data",                       "?"      },
    {"form-data; name=a; name=b",       "?"      },
    {"form-data; name*=UTF-8''q",       "?"      },
    {"form-data; name=\"q\\\"x\"",      "?"      },
    {"form-data; name=\"q",             "?"      },
    {"form-data; na me=q",              "?"      },
    {"form-data; fieldname=q",          "?"      },
    {"form-data; name=q\"x",            "?"      },
};

// The name of each field, whatever the cut: a split name or value is still the part's name.
TEST(MultipartFeed, FieldNames)
{
    // One byte over the limit, the shortest name that has to be dropped.
    const std::string long_name(MULTIPART_MAX_NAME + 1, 'n');
    for (const name_case& tc : name_cases) {
        SCOPED_TRACE(tc.disposition);
        // Three fields per body: the case itself, one with the overlong name, and one with a plain
        // name that shows nothing is left over from the part before.
        std::string body = "--xyz\r\nContent-Disposition: ";
        body += tc.disposition;
        body += "\r\n\r\nfirst value\r\n--xyz\r\nContent-Disposition: form-data; name=";
        body += long_name;
        body +=
            "\r\n\r\nv\r\n--xyz\r\nContent-Disposition: form-data; name=last\r\n\r\nw\r\n--xyz--";
        for (size_t step : {body.size(), size_t{1}, size_t{3}}) {
            SCOPED_TRACE(step);
            multipart m;
            multipart_init(&m, "xyz", 3);
            field_names names;
            for (size_t at = 0; at < body.size(); at += step) {
                guarded_memory g(std::string_view(body).substr(at, step));
                ASSERT_EQ(MULTIPART_OK, multipart_feed(&m, g.data(), static_cast<int>(g.size()),
                                                       collect_names, &names));
            }
            ASSERT_EQ(MULTIPART_OK, multipart_finish(&m, collect_names, &names));
            // a name past MULTIPART_MAX_NAME is none; the next part's name is read afresh
            const std::vector<std::string> want = {tc.name, "?", "last"};
            // Comparing the whole list also catches a missing or extra field and a name that
            // changed between spans.
            EXPECT_EQ(want, names.names);
        }
    }
}

struct boundary_case {
    const char* name;
    std::string_view content_type;
    int result; // the boundary's length, 0 or -1
    std::string_view boundary;
};
// A result of 0 means another media type, -1 means form-data whose boundary is missing, repeated
// or unusable. Quotes are not counted: "a b:c" gives 5.
constexpr boundary_case boundary_cases[] = {
    {"plain",                      "multipart/form-data; boundary=abc",                                      3,  "abc"},
    {"quoted, other params first", "Multipart/Form-Data; charset=x; BOUNDARY=\"a b:c\"",                     5,
     "a b:c"                                                                                                          },
    {"curl",                       "multipart/form-data; boundary=------------------------d74496d66958873e", 40,
     "------------------------d74496d66958873e"                                                                       },
    {"not form-data",              "multipart/mixed; boundary=abc",                                          0,  ""   },
    {"form-data prefix",           "multipart/form-dataX; boundary=abc",                                     0,  ""   },
    {"urlencoded",                 "application/x-www-form-urlencoded",                                      0,  ""   },
    {"no boundary",                "multipart/form-data",                                                    -1, ""   },
    {"two boundaries",             "multipart/form-data; boundary=a; boundary=b",                            -1, ""   },
    {"invalid byte",               "multipart/form-data; boundary=a\"b",                                     -1, ""   },
    {"too long",
     "multipart/form-data; "
     "boundary=12345678901234567890123456789012345678901234567890123456789012345678901",                     -1, ""   },
    {"unclosed quote",             "multipart/form-data; boundary=\"abc",                                    -1, ""   },
};

TEST(MultipartBoundary, FromContentType)
{
    for (const boundary_case& tc : boundary_cases) {
        SCOPED_TRACE(tc.name);
        guarded_memory g(tc.content_type);
        // Exactly the longest boundary, with no room for a terminator; the returned length is what
        // delimits the text.
        char out[MULTIPART_MAX_BOUNDARY];
        int n = multipart_boundary(g.data(), static_cast<int>(g.size()), out);
        ASSERT_EQ(tc.result, n);
        // For 0 and -1 the buffer may never have been written, so it is not read.
        if (n > 0) {
            EXPECT_EQ(tc.boundary, std::string_view(out, static_cast<size_t>(n)));
        }
    }
}

} // namespace
