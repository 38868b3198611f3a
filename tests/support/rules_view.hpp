// rules_view.hpp: a request written once for both engines: the reference's transaction
// (peer::tx_request) and the evaluator's view, which points into it. Header-only test code.
#pragma once
#include <string>
#include <vector>

#include "modsec_tx_peer.hpp"
#include "rules.hpp"

class rules_view
{
  public:
    explicit rules_view(const peer::tx_request& r) : r_(r)
    {
        for (const auto& h : r_.headers)
            headers_.push_back({h.first.data(), static_cast<int32_t>(h.first.size()),
                                h.second.data(), static_cast<int32_t>(h.second.size())});
        view_.method = r_.method.data();
        view_.method_length = static_cast<int32_t>(r_.method.size());
        view_.uri = r_.uri.data();
        view_.uri_length = static_cast<int32_t>(r_.uri.size());
        view_.version = r_.version.data();
        view_.version_length = static_cast<int32_t>(r_.version.size());
        view_.headers = headers_.data();
        view_.header_count = static_cast<int32_t>(headers_.size());
        view_.body = r_.body.data();
        view_.body_length = static_cast<int64_t>(r_.body.size());
        // the addresses the reference's harness gives its connection
        view_.remote_addr = "127.0.0.1";
        view_.remote_addr_length = 9;
        view_.remote_port = 40000;
        view_.server_addr = "127.0.0.1";
        view_.server_addr_length = 9;
        view_.server_port = 80;
    }
    rules_view(const rules_view&) = delete;
    rules_view& operator=(const rules_view&) = delete;
    const rules_request* get() const
    {
        return &view_;
    }

  private:
    peer::tx_request r_;
    std::vector<rules_header> headers_;
    rules_request view_{};
};
