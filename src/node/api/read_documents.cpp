#include "node/api/read_documents.h"

namespace orvel {

// The read documents are not in this build yet.
ApiReply view_document_reply(const PlatformState&) { return api_error(404, "no such endpoint"); }

ApiReply reviews_reply(const PlatformState&, std::string_view) { return api_error(404, "no such endpoint"); }

std::string filter_by_read_grants(const GrantTable&, const std::string&, std::string_view, std::string body) {
  return body;
}

}  // namespace orvel
