// modsec_peer.hpp: the reference rule engine on one value: a test gives it rules on
// REQUEST_HEADERS:x-in (phase 1, pass, log), feeds one header value per transaction, and reads
// back which rules logged and their msg texts. A thin face of the whole-request peer.
// Header-only test code.
#pragma once
#include <map>
#include <string>

#include "modsec_tx_peer.hpp"

namespace peer
{

class modsec
{
  public:
    // false (with why) when the library is missing or the rules do not load.
    bool load(const std::string& rules, std::string* why)
    {
        return tx_.load(rules, why);
    }

    // Runs one transaction with header x-in = value; returns rule id -> msg text of each rule
    // that logged (the last line of a rule that logged twice).
    std::map<int, std::string> run(const std::string& value)
    {
        tx_request r{"GET", "/", "1.1", {{"x-in", value}}, ""};
        std::map<int, std::string> logged;
        for (const tx_logged& line : tx_.run(r).logged)
            logged[line.id] = line.msg;
        return logged;
    }

  private:
    modsec_tx tx_;
};

} // namespace peer
