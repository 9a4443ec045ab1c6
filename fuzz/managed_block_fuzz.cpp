// libFuzzer target for the managed blocks of line-oriented files: a block
// written into any text is found and read back as written, and writing it
// again changes nothing (in a text without carriage returns).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vosh_connectors/util.hpp"

using namespace vosh_connectors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string start(MANAGED_BLOCK_START);
  const std::string end(MANAGED_BLOCK_END);
  for (const std::string& block :
       {start + "\nopenai-api-base: http://127.0.0.1:7878/v1\nmodel: openai/vosh-auto\n" + end,
        start + "\nexport OPENAI_BASE_URL=\"http://127.0.0.1:7878/v1\"\n" + end,
        start + "\n" + end}) {
    const std::string out = upsert_block(text, block);
    if (!find_managed_block(out) || managed_block_text(out) != block) std::abort();
    // Rewriting a found block joins the lines around it with "\n" and takes
    // one "\r" off each line end, so only a text without "\r" stays as it is.
    const std::string twice = upsert_block(out, block);
    if (managed_block_text(twice) != block) std::abort();
    if (twice != out && text.find('\r') == std::string_view::npos) std::abort();
  }
  (void)find_managed_block(text);
  (void)managed_block_text(text);
  return 0;
}
