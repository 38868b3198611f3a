// tarnwall_accesslog.cpp: the access log line of each exchange, written once where the
// exchange ends: the outcome of the reply relay, of the proxy's own error reply, or conn_end
// for an exchange cut short. The line goes through the writer thread as attack records do.
#include "realip.hpp"
#include "tarnwall.hpp"

void conn_accesslog(conn* c, int error)
{
    // exchange_start_us is set at the end of every intake, a keep-alive wait that the client
    // ends too: only one in which a byte of a request came has an exchange to show.
    const buffer* head = c->request.buffer;
    if (tarnwall.exchangelog == nullptr || c->log.logged || c->exchange_start_us == 0 ||
        head == nullptr || head->length == 0)
        return;
    c->log.logged = 1;
    if (c->log.request_id_len == 0 && config_request_ids()) { // a head that did not parse
        requestid_next(c->log.request_id);
        c->log.request_id_len = REQUESTID_LENGTH;
    }
    const int64_t now = tarnwall.sockets->now_us;
    exchange_record r{};
    r.request = &c->request;
    r.client = &c->client_addr;
    const sockaddr_area* real = &c->realip.client;
    r.real_client = real->sa.sa_family != 0 ? real : nullptr;
    r.webserver = c->log.routed ? &c->server_addr : nullptr;
    r.request_id = c->log.request_id;
    r.request_id_len = c->log.request_id_len;
    uint64_t head_bytes = c->request.body_start > 0 ? static_cast<uint64_t>(c->request.body_start)
                          : head != nullptr         ? static_cast<uint64_t>(head->length)
                                                    : 0;
    r.bytes_in = head_bytes + c->upload.received;
    r.bytes_out = c->log.bytes_out;
    if (c->log.status != 0)
        r.status = c->log.status;
    else if (c->log.bytes_out > 0 && c->reply.status > 0)
        r.status = c->reply.status;
    r.ttfb_us = c->log.first_byte_us != 0 ? c->log.first_byte_us - c->exchange_start_us : -1;
    r.total_us = now - c->exchange_start_us;
    r.end_us = now;
    if (c->log.attacked == 1)
        r.action = EXCHANGE_BLOCKED;
    else if (c->log.attacked == 2)
        r.action = EXCHANGE_LOGGED;
    else if (error || c->log.status != 0)
        r.action = EXCHANGE_ERROR;
    else
        r.action = EXCHANGE_FORWARDED;
    accesslog_write_exchange(tarnwall.exchangelog, &r);
}
