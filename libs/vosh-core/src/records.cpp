/*
 * Converts tool descriptors, install receipts and the manifest to JSON, and reads receipts and the
 * manifest back. Single records are written compactly through JsonObjectWriter, while the manifest
 * is built as an ordered tree and dumped with a two-space indent. Reading parses the text into a
 * JsonDocument and fills the record from a table of fields; a receipt inside a manifest goes
 * through the same reader as one that stands alone. On writing, a path that cannot be turned into
 * JSON text fails the whole call.
 */
#include "vosh_core/records.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "vosh_core/json.hpp"

namespace vosh_core {

std::string_view to_string(ToolStatus s) {
  switch (s) {
    case ToolStatus::Unconfigured:
      return "unconfigured";
    case ToolStatus::Routed:
      return "routed";
    case ToolStatus::Drifted:
      return "drifted";
    case ToolStatus::Disconnected:
      return "disconnected";
    case ToolStatus::Orphaned:
      return "orphaned";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new status is not handled above.
  return "unconfigured";
}

Result<void> write_json(std::string& out, const ToolDescriptor& d) {
  // Validate every path first so that a failure appends nothing.
  VOSH_TRY(config_path, path_to_json_text(d.config_path));
  std::vector<std::string> extra;
  extra.reserve(d.extra_paths.size());
  for (const auto& p : d.extra_paths) {
    VOSH_TRY(text, path_to_json_text(p));
    extra.push_back(std::move(text));
  }
  JsonObjectWriter w(out);
  w.str("id", d.id.value).str("name", d.name).opt_str("version", d.version);
  w.str("config_path", config_path).str_list("extra_paths", extra);
  w.finish();
  return {};
}

// Both paths are converted before the writer touches out, so an error leaves the caller's text
// unchanged.
Result<void> write_json(std::string& out, const InstallReceipt& r) {
  VOSH_TRY(config_path, path_to_json_text(r.config_path));
  VOSH_TRY(backup_dir, path_to_json_text(r.backup_dir));
  JsonObjectWriter w(out);
  w.str("tool", r.tool.value).str("managed_hash", r.managed_hash);
  w.str("config_path", config_path).str("backup_dir", backup_dir);
  w.str("proxy_base", r.proxy_base).time("installed_at", r.installed_at);
  w.finish();
  return {};
}

Result<std::string> to_json_compact(const ToolDescriptor& d) {
  std::string out;
  VOSH_TRY_VOID(write_json(out, d));
  return out;
}

Result<std::string> to_json_compact(const InstallReceipt& r) {
  std::string out;
  VOSH_TRY_VOID(write_json(out, r));
  return out;
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

JsonResult<void> read_receipt(const JsonDocument& doc, const JsonNode& node, InstallReceipt& r) {
  const JsonField fields[] = {
      json_field("tool", r.tool.value),         json_field("managed_hash", r.managed_hash),
      json_field("config_path", r.config_path), json_field("backup_dir", r.backup_dir),
      json_field("proxy_base", r.proxy_base),   json_field("installed_at", r.installed_at),
  };
  // Stored records are objects; an array read by position is a corrupt file.
  return read_json_record(doc, node, "InstallReceipt", fields, JsonRecordForms::ObjectOnly);
}

// A JSON object read as a map; a repeated key keeps its last value.
template <class V, class ReadValue>
JsonResult<void> read_map(const JsonDocument& doc, const JsonNode& n, std::map<std::string, V>& out,
                          ReadValue read_value) {
  if (n.type != JsonNode::Type::Object) return std::unexpected(doc.invalid_type(n, "a map"));
  // Entries collect in a local map that replaces out only at the end, so a bad entry leaves out as
  // it was. For {"a":1,"a":2} the result holds one entry with 2, but both values are read, so a
  // faulty earlier duplicate still fails the call.
  std::map<std::string, V> result;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    // A fresh value for each entry keeps fields of one record from carrying over into the next.
    V value{};
    VOSH_TRY_VOID(read_value(doc, n.items[i], value));
    result.insert_or_assign(n.keys[i], std::move(value));
  }
  out = std::move(result);
  return {};
}

JsonResult<void> read_manifest(const JsonDocument& doc, Manifest& m) {
  // An absent schema is the current version.
  m.schema = 2;
  // Each field is marked Defaulted, so "{}" is accepted and gives schema 2, with the other members
  // as Manifest initialises them. The two map readers capture m by reference, so this table must
  // not outlive the call.
  const JsonField fields[] = {
      json_field("schema", m.schema, JsonPresence::Defaulted),
      json_field("api_key", m.api_key, JsonPresence::Defaulted),
      JsonField{"tools", JsonPresence::Defaulted,
                [&m](const JsonDocument& d, const JsonNode& n) {
                  // The map key and the receipt's own "tool" field are read separately and are not
                  // compared here.
                  return read_map(d, n, m.tools, read_receipt);
                }},
      json_field("updated_at", m.updated_at, JsonPresence::Defaulted),
      json_field("cost_cap_daily_usd", m.cost_cap_daily_usd, JsonPresence::Defaulted),
      json_field("default_tier", m.default_tier, JsonPresence::Defaulted),
      JsonField{"tool_tier_overrides", JsonPresence::Defaulted,
                [&m](const JsonDocument& d, const JsonNode& n) {
                  return read_map(d, n, m.tool_tier_overrides,
                                  [](const JsonDocument& dd, const JsonNode& nn, std::string& v) {
                                    return read_json_value(dd, nn, v);
                                  });
                }},
  };
  return read_json_record(doc, doc.root(), "Manifest", fields, JsonRecordForms::ObjectOnly);
}

}  // namespace

// Can fail in two stages, first on JSON syntax and then on the shape of the data. The record is
// local, so a half-filled manifest does not reach the caller.
Result<Manifest> manifest_from_json(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return fail(doc.error().to_error());
  Manifest m;
  if (auto r = read_manifest(*doc, m); !r) return fail(r.error().to_error());
  return m;
}

Result<InstallReceipt> receipt_from_json(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return fail(doc.error().to_error());
  InstallReceipt r;
  if (auto res = read_receipt(*doc, doc->root(), r); !res) return fail(res.error().to_error());
  return r;
}

// ---------------------------------------------------------------------------
// The manifest file's pretty form.

namespace {

Result<nlohmann::ordered_json> receipt_value(const InstallReceipt& r) {
  VOSH_TRY(config_path, path_to_json_text(r.config_path));
  VOSH_TRY(backup_dir, path_to_json_text(r.backup_dir));
  // ordered_json keeps the order of insertion, so the keys come out in the same order as in the
  // compact form of a receipt. A plain nlohmann::json object would sort them.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["tool"] = r.tool.value;
  o["managed_hash"] = r.managed_hash;
  o["config_path"] = config_path;
  o["backup_dir"] = backup_dir;
  o["proxy_base"] = r.proxy_base;
  o["installed_at"] = format_rfc3339(r.installed_at);
  return o;
}

}  // namespace

// Turns exceptions from building or dumping the tree into a Json error, so callers have only the
// Result to check. A path failure in one receipt returns at once and yields no text.
Result<std::string> manifest_to_json(const Manifest& m) {
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["schema"] = m.schema;
    doc["api_key"] = m.api_key;
    nlohmann::ordered_json tools = nlohmann::ordered_json::object();
    // The tools are in a std::map, so they are written sorted by id, and the same content gives
    // the same text each time.
    for (const auto& [id, receipt] : m.tools) {
      VOSH_TRY(value, receipt_value(receipt));
      tools[id] = std::move(value);
    }
    doc["tools"] = std::move(tools);
    // An absent optional is written as an explicit null, so the key is present in the file either
    // way.
    doc["updated_at"] = m.updated_at ? nlohmann::ordered_json(format_rfc3339(*m.updated_at))
                                     : nlohmann::ordered_json(nullptr);
    // JSON has no form for infinity or NaN, so a cap that is not finite is written as null, just
    // like no cap at all.
    doc["cost_cap_daily_usd"] = m.cost_cap_daily_usd && std::isfinite(*m.cost_cap_daily_usd)
                                    ? nlohmann::ordered_json(*m.cost_cap_daily_usd)
                                    : nlohmann::ordered_json(nullptr);
    doc["default_tier"] =
        m.default_tier ? nlohmann::ordered_json(*m.default_tier) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json overrides = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m.tool_tier_overrides) overrides[k] = v;
    doc["tool_tier_overrides"] = std::move(overrides);
    // Text that is not UTF-8 is repaired rather than refused: only paths fail.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(VoshError::json(json_error_text(e)));
  }
}

}  // namespace vosh_core
