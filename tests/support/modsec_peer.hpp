// modsec_peer.hpp: the reference rule engine (the system's libmodsecurity.so.3, loaded with
// dlopen so that nothing is needed to build) run in-process as a differential oracle. A test
// gives it rules on REQUEST_HEADERS:x-in, feeds one header value per transaction, and reads
// back which rules logged and their msg texts. Header-only test code.
#pragma once
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>

namespace peer
{

class modsec
{
  public:
    modsec() = default;
    modsec(const modsec&) = delete;
    modsec& operator=(const modsec&) = delete;
    ~modsec()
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
            !sym(tx_cleanup_, "msc_transaction_cleanup")) {
            *why = "libmodsecurity.so.3 lacks the C interface";
            return false;
        }
        engine_ = init_();
        set_log_cb_(engine_, &modsec::log_cb);
        rules_ = create_rules_();
        const char* error = nullptr;
        if (rules_add_(rules_, rules.c_str(), &error) < 0) {
            *why = std::string("rules refused: ") + (error != nullptr ? error : "?");
            std::free(const_cast<char*>(error)); // the library's strdup, ours to free
            return false;
        }
        return true;
    }

    // Runs one transaction with header x-in = value; returns rule id -> msg text of each rule
    // that logged.
    std::map<int, std::string> run(const std::string& value)
    {
        logged_.clear();
        void* tx = new_tx_(engine_, rules_, this);
        process_connection_(tx, "127.0.0.1", 40000, "127.0.0.1", 80);
        process_uri_(tx, "/", "GET", "1.1");
        add_header_(tx, reinterpret_cast<const unsigned char*>("x-in"), 4,
                    reinterpret_cast<const unsigned char*>(value.data()), value.size());
        process_headers_(tx);
        tx_cleanup_(tx);
        return logged_;
    }

  private:
    template <typename F> bool sym(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(lib_, name));
        return f != nullptr;
    }

    // The text log line: ... [id "N"] ... [msg "TEXT"] ...; the msg is taken up to the '"]'.
    static void log_cb(void* data, const void* line)
    {
        modsec* self = static_cast<modsec*>(data);
        std::string s(static_cast<const char*>(line));
        size_t id = s.find("[id \"");
        size_t msg = s.find("[msg \"");
        if (id == std::string::npos || msg == std::string::npos)
            return;
        size_t msg_end = s.find("\"]", msg + 6);
        int rule = std::atoi(s.c_str() + id + 5);
        self->logged_[rule] = s.substr(msg + 6, msg_end - (msg + 6));
    }

    void* lib_ = nullptr;
    void* engine_ = nullptr;
    void* rules_ = nullptr;
    std::map<int, std::string> logged_;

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
    void (*tx_cleanup_)(void*) = nullptr;
};

} // namespace peer
