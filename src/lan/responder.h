// Answers DNS queries for the zone of a View: authoritative for the zone,
// refusing everything else; it never forwards or recurses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lan/dns_message.h"
#include "lan/view.h"

namespace lan {

// The reply to one DNS message, or none when nothing is to be sent (not a
// query header, or a response). A reply
// longer than `limit` is sent truncated: the TC flag, the question, no records.
std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> msg, const View* view,
                                                std::size_t limit);

// Fills in the records, the authoritative flag and the response code of the
// reply to question `q` from `view` (null: none published yet).
void respond(const dns::Question& q, const View* view, dns::Reply& reply);

}  // namespace lan
