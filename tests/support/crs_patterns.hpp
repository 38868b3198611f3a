// crs_patterns.hpp: TEST-ONLY. Pulls the @rx and @pm arguments out of the CRS rule files for
// tests, fuzz targets and benchmarks. This is no SecLang parser: it joins continued lines,
// takes the quoted operator of each SecRule (unescaping \" as the reference engine does) and
// keeps the operators it recognises. The rule engine's parser lives elsewhere.
#pragma once
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* crs_rules_dir = "/usr/share/modsecurity-crs/rules";

struct crs_pattern {
    std::string file; // the rule file's name, without the directory
    int32_t line;     // of the SecRule, from 1
    int32_t rule_id;  // the id action of the rule or of the chain's first rule; 0 if none
    bool pm;          // @pm: argument holds the phrases separated by spaces; else @rx
    std::string argument;
};

// Reads one rule file. Returns false when the file cannot be read.
inline bool crs_read_file(const std::string& dir, const std::string& name,
                          std::vector<crs_pattern>* out)
{
    std::ifstream in(dir + "/" + name);
    if (!in)
        return false;
    std::string line, logical;
    int number = 0, start = 0, chain_id = 0;
    bool in_chain = false;
    while (std::getline(in, line)) {
        number++;
        if (logical.empty())
            start = number;
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            logical += line;
            continue;
        }
        logical += line;
        std::string text;
        text.swap(logical);
        size_t p = text.find_first_not_of(" \t");
        if (p == std::string::npos || text.compare(p, 7, "SecRule") != 0)
            continue;
        p += 7;
        // The variables: a word, or a quoted string.
        p = text.find_first_not_of(" \t", p);
        if (p == std::string::npos)
            continue;
        if (text[p] == '"') {
            p = text.find('"', p + 1);
            if (p == std::string::npos)
                continue;
            p++;
        } else {
            p = text.find_first_of(" \t", p);
        }
        p = text.find_first_not_of(" \t", p);
        if (p == std::string::npos || text[p] != '"')
            continue;
        std::string op;
        size_t q = p + 1;
        for (; q < text.size() && text[q] != '"'; q++) {
            if (text[q] == '\\' && q + 1 < text.size() && text[q + 1] == '"') {
                q++;
            }
            op += text[q];
        }
        // The actions: the rule id and whether the next rule continues a chain.
        std::string actions = text.substr(std::min(q + 1, text.size()));
        int id = 0;
        size_t at = actions.find("id:");
        if (at != std::string::npos)
            id = std::atoi(actions.c_str() + at + 3);
        if (!in_chain)
            chain_id = id;
        in_chain = actions.find("chain") != std::string::npos;
        std::string_view o = op;
        if (!o.empty() && o[0] == '!')
            o.remove_prefix(1);
        bool pm = false;
        if (o.substr(0, 4) == "@rx ") {
            o.remove_prefix(4);
        } else if (o.substr(0, 4) == "@pm ") {
            o.remove_prefix(4);
            pm = true;
        } else if (!o.empty() && o[0] == '@') {
            continue;
        } // with no operator the argument is an @rx pattern
        out->push_back({name, start, chain_id, pm, std::string(o)});
    }
    return true;
}

// Every rule file whose name starts with prefix ("REQUEST-942" or "" for all), in name order.
inline std::vector<crs_pattern> crs_read(const std::string& prefix = "",
                                         const std::string& dir = crs_rules_dir)
{
    std::vector<std::string> names;
    for (const char* n : {"REQUEST-901-INITIALIZATION.conf",
                          "REQUEST-903.9001-DRUPAL-EXCLUSION-RULES.conf",
                          "REQUEST-903.9002-WORDPRESS-EXCLUSION-RULES.conf",
                          "REQUEST-903.9003-NEXTCLOUD-EXCLUSION-RULES.conf",
                          "REQUEST-903.9004-DOKUWIKI-EXCLUSION-RULES.conf",
                          "REQUEST-903.9005-CPANEL-EXCLUSION-RULES.conf",
                          "REQUEST-903.9006-XENFORO-EXCLUSION-RULES.conf",
                          "REQUEST-905-COMMON-EXCEPTIONS.conf",
                          "REQUEST-910-IP-REPUTATION.conf",
                          "REQUEST-911-METHOD-ENFORCEMENT.conf",
                          "REQUEST-912-DOS-PROTECTION.conf",
                          "REQUEST-913-SCANNER-DETECTION.conf",
                          "REQUEST-920-PROTOCOL-ENFORCEMENT.conf",
                          "REQUEST-921-PROTOCOL-ATTACK.conf",
                          "REQUEST-922-MULTIPART-ATTACK.conf",
                          "REQUEST-930-APPLICATION-ATTACK-LFI.conf",
                          "REQUEST-931-APPLICATION-ATTACK-RFI.conf",
                          "REQUEST-932-APPLICATION-ATTACK-RCE.conf",
                          "REQUEST-933-APPLICATION-ATTACK-PHP.conf",
                          "REQUEST-934-APPLICATION-ATTACK-NODEJS.conf",
                          "REQUEST-941-APPLICATION-ATTACK-XSS.conf",
                          "REQUEST-942-APPLICATION-ATTACK-SQLI.conf",
                          "REQUEST-943-APPLICATION-ATTACK-SESSION-FIXATION.conf",
                          "REQUEST-944-APPLICATION-ATTACK-JAVA.conf",
                          "RESPONSE-950-DATA-LEAKAGES.conf",
                          "RESPONSE-951-DATA-LEAKAGES-SQL.conf",
                          "RESPONSE-952-DATA-LEAKAGES-JAVA.conf",
                          "RESPONSE-953-DATA-LEAKAGES-PHP.conf",
                          "RESPONSE-954-DATA-LEAKAGES-IIS.conf",
                          "RESPONSE-980-CORRELATION.conf"})
        if (std::string_view(n).substr(0, prefix.size()) == prefix)
            names.emplace_back(n);
    std::vector<crs_pattern> out;
    for (const std::string& n : names)
        crs_read_file(dir, n, &out);
    return out;
}

// The phrases of an @pm argument: words separated by white space, as the reference engine
// splits them.
inline std::vector<std::string> crs_phrases(const std::string& argument)
{
    std::istringstream in(argument);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}
