#pragma once

#include <cstddef>
#include <string>

namespace vosh_daemon {

// A Responses API stream of `deltas` text deltas, whose final
// response.completed event repeats the whole text and carries the usage
// 1200/20000, as a long code generation gives.
inline std::string responses_stream(std::size_t deltas) {
  const std::string piece = "code \\n";
  std::string body =
      "event: response.created\n"
      "data: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"resp_1\","
      "\"object\":\"response\",\"model\":\"gpt-5-codex\",\"status\":\"in_progress\","
      "\"output\":[],\"usage\":null}}\n\n";
  std::string text;
  for (std::size_t i = 1; i <= deltas; ++i) {
    body +=
        "event: response.output_text.delta\n"
        "data: {\"type\":\"response.output_text.delta\",\"sequence_number\":" +
        std::to_string(i) +
        ",\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,\"delta\":\"" + piece +
        "\"}\n\n";
    text += piece;
  }
  body +=
      "event: response.completed\n"
      "data: {\"type\":\"response.completed\",\"sequence_number\":" +
      std::to_string(deltas + 1) +
      ",\"response\":{\"id\":\"resp_1\",\"object\":\"response\",\"model\":\"gpt-5-codex\","
      "\"status\":\"completed\",\"output\":[{\"type\":\"message\",\"id\":\"msg_1\","
      "\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"" +
      text +
      "\",\"annotations\":[]}]}],\"usage\":{\"input_tokens\":1200,\"input_tokens_details\":"
      "{\"cached_tokens\":0},\"output_tokens\":20000,\"output_tokens_details\":"
      "{\"reasoning_tokens\":0},\"total_tokens\":21200}}}\n\n";
  return body;
}

// An embeddings answer for 96 inputs of 1536 numbers each, about 3 MB, with
// the model and the usage after the data.
inline std::string embeddings_answer() {
  std::string body = R"({"object":"list","data":[)";
  unsigned seed = 12345;
  for (int i = 0; i < 96; ++i) {
    if (i != 0) body += ',';
    body += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)";
    for (int j = 0; j < 1536; ++j) {
      seed = seed * 1103515245u + 12345u;
      if (j != 0) body += ',';
      body += (seed & 1) ? "-0.0" : "0.0";
      body += std::to_string(1000000000000000u + seed % 1000000000000000u);
    }
    body += "]}";
  }
  body +=
      R"(],"model":"text-embedding-3-small","usage":{"prompt_tokens":4321,"total_tokens":4321}})";
  return body;
}

}  // namespace vosh_daemon
