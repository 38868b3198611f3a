// modsec_tx_peer.hpp: the reference rule engine (the system's libmodsecurity.so.3, loaded with
// dlopen so that nothing is needed to build) run on whole requests: request line, headers and
// body through phases 1 and 2, reporting the intervention and every rule that logged. The
// differential oracle of the rule evaluator. Header-only test code.
#pragma once
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace peer
{

struct tx_request {
    std::string method;
    std::string uri;
    std::string version; // "1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct tx_logged {
    int id;
    std::string msg;
    std::string data;
};

struct tx_outcome {
    bool disrupted;
    int status;
    std::vector<tx_logged> logged; // in the order the rules logged
};

class modsec_tx
{
  public:
    modsec_tx() = default;
    modsec_tx(const modsec_tx&) = delete;
    modsec_tx& operator=(const modsec_tx&) = delete;
    ~modsec_tx()
    {
        if (rules_ != nullptr)
            rules_cleanup_(rules_);
        if (engine_ != nullptr)
            cleanup_(engine_);
        // The library stays loaded: it registers process-wide state that dlclose would pull
        // out from under its own exit handlers.
    }

    // false (with why) when the library is missing or the rules do not load.
    bool load(const std::string& rules, std::string* why)
    {
        lib_ = dlopen("libmodsecurity.so.3", RTLD_NOW | RTLD_LOCAL);
        if (lib_ == nullptr) {
            *why = "libmodsecurity.so.3 is not installed";
            return false;
        }
        if (!sym(init_, "msc_init") || !sym(set_log_cb_, "msc_set_log_cb") ||
            !sym(create_rules_, "msc_create_rules_set") || !sym(rules_add_, "msc_rules_add") ||
            !sym(rules_cleanup_, "msc_rules_cleanup") || !sym(cleanup_, "msc_cleanup") ||
            !sym(new_tx_, "msc_new_transaction") ||
            !sym(process_connection_, "msc_process_connection") ||
            !sym(process_uri_, "msc_process_uri") ||
            !sym(add_header_, "msc_add_n_request_header") ||
            !sym(process_headers_, "msc_process_request_headers") ||
            !sym(append_body_, "msc_append_request_body") ||
            !sym(process_body_, "msc_process_request_body") ||
            !sym(intervention_, "msc_intervention") ||
            !sym(tx_cleanup_, "msc_transaction_cleanup")) {
            *why = "libmodsecurity.so.3 lacks the C interface";
            return false;
        }
        engine_ = init_();
        set_log_cb_(engine_, &modsec_tx::log_cb);
        rules_ = create_rules_();
        const char* error = nullptr;
        if (rules_add_(rules_, rules.c_str(), &error) < 0) {
            why->assign("rules refused: ");
            why->append(error != nullptr ? error : "?");
            std::free(const_cast<char*>(error)); // the library's strdup, ours to free
            return false;
        }
        return true;
    }

    tx_outcome run(const tx_request& r)
    {
        out_ = tx_outcome{};
        void* tx = new_tx_(engine_, rules_, this);
        process_connection_(tx, "127.0.0.1", 40000, "127.0.0.1", 80);
        process_uri_(tx, r.uri.c_str(), r.method.c_str(), r.version.c_str());
        for (const auto& h : r.headers)
            add_header_(tx, reinterpret_cast<const unsigned char*>(h.first.data()), h.first.size(),
                        reinterpret_cast<const unsigned char*>(h.second.data()), h.second.size());
        process_headers_(tx);
        // As a connector does: an intervention after the head or the body ends the request.
        if (!intervened(tx)) {
            if (!r.body.empty())
                append_body_(tx, reinterpret_cast<const unsigned char*>(r.body.data()),
                             r.body.size());
            if (!intervened(tx)) {
                process_body_(tx);
                intervened(tx);
            }
        }
        tx_cleanup_(tx);
        return out_;
    }

  private:
    struct intervention {
        int status;
        int pause;
        char* url;
        char* log;
        int disruptive;
    };

    bool intervened(void* tx)
    {
        intervention it{200, 0, nullptr, nullptr, 0};
        intervention_(tx, &it);
        // The disruptive rule's own line comes with the intervention, not through the log
        // callback.
        if (it.disruptive != 0 && it.log != nullptr)
            log_cb(this, it.log);
        std::free(it.url);
        std::free(it.log);
        if (it.disruptive == 0)
            return false;
        out_.disrupted = true;
        out_.status = it.status;
        return true;
    }

    template <typename F> bool sym(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(lib_, name));
        return f != nullptr;
    }

    static std::string field(const std::string& s, const char* tag)
    {
        size_t at = s.find(tag);
        if (at == std::string::npos)
            return "";
        at += std::char_traits<char>::length(tag);
        size_t end = s.find("\"]", at);
        return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    // The text log line: ... [id "N"] ... [msg "TEXT"] [data "TEXT"] ...
    static void log_cb(void* data, const void* line)
    {
        modsec_tx* self = static_cast<modsec_tx*>(data);
        std::string s(static_cast<const char*>(line));
        size_t id = s.find("[id \"");
        if (id == std::string::npos)
            return;
        self->out_.logged.push_back(
            {std::atoi(s.c_str() + id + 5), field(s, "[msg \""), field(s, "[data \"")});
    }

    void* lib_ = nullptr;
    void* engine_ = nullptr;
    void* rules_ = nullptr;
    tx_outcome out_{};

    void* (*init_)() = nullptr;
    void (*set_log_cb_)(void*, void (*)(void*, const void*)) = nullptr;
    void* (*create_rules_)() = nullptr;
    int (*rules_add_)(void*, const char*, const char**) = nullptr;
    int (*rules_cleanup_)(void*) = nullptr;
    void (*cleanup_)(void*) = nullptr;
    void* (*new_tx_)(void*, void*, void*) = nullptr;
    int (*process_connection_)(void*, const char*, int, const char*, int) = nullptr;
    int (*process_uri_)(void*, const char*, const char*, const char*) = nullptr;
    int (*add_header_)(void*, const unsigned char*, size_t, const unsigned char*, size_t) = nullptr;
    int (*process_headers_)(void*) = nullptr;
    int (*append_body_)(void*, const unsigned char*, size_t) = nullptr;
    int (*process_body_)(void*) = nullptr;
    int (*intervention_)(void*, intervention*) = nullptr;
    void (*tx_cleanup_)(void*) = nullptr;
};

} // namespace peer
