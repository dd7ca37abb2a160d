/*
 * Checks tool arguments against the tool's JSON Schema with valijson and turns the failures into
 * one readable line per property. A null input is checked as an empty object; when the tool asks
 * for it, properties the schema does not name are dropped from the accepted input, after
 * validation.
 */
#include "tools/tool_input_validation.hpp"

#include <set>

// Without exceptions valijson aborts on a malformed schema; schemas of MCP servers are
// outside input, so failures must stay catchable.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace zv::tools {

namespace {

// "[limit]" -> "limit"; the first path element after the root names the property.
std::string propertyOf(const std::vector<std::string>& context) {
  // Element 0 is the root, so fewer than two elements name no property; brackets and then quotes
  // are stripped, so ["limit"] and [limit] both give limit.
  if (context.size() < 2) return {};
  std::string p = context[1];
  if (p.size() >= 2 && p.front() == '[' && p.back() == ']') p = p.substr(1, p.size() - 2);
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  return p;
}

std::string pathOf(const std::vector<std::string>& context) {
  std::string out;
  // Joins every element after the root; an error on the root itself reads as <root>.
  for (std::size_t i = 1; i < context.size(); ++i) out += context[i];
  return out.empty() ? "<root>" : out;
}

}  // namespace

InputCheck validateToolInput(std::string_view toolName, const ToolDefinition& tool, const Json& rawInput) {
  InputCheck check;
  const std::string prefix = "Invalid input for tool " + std::string(toolName) + ": ";
  Json input = rawInput.is_null() ? Json::object() : rawInput;
  try {
    // Both documents are re-read from their dumped text as nlohmann::json, the type valijson's
    // adapter reads.
    nlohmann::json schemaDoc = nlohmann::json::parse(tool.inputSchema.dump());
    nlohmann::json inputDoc = nlohmann::json::parse(input.dump());
    valijson::Schema schema;
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter schemaAdapter(schemaDoc);
    parser.populateSchema(schemaAdapter, schema);

    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter inputAdapter(inputDoc);
    if (!validator.validate(schema, inputAdapter, &results)) {
      // valijson reports the innermost failures last; keep one line per property.
      std::vector<std::string> lines;
      std::set<std::string> seen;
      valijson::ValidationResults::Error error;
      std::vector<valijson::ValidationResults::Error> errors;
      while (results.popError(error)) errors.push_back(error);
      for (const auto& e : errors) {
        std::string prop = propertyOf(e.context);
        // A missing property is reported on the record; name the property itself.
        const std::string missing = "Missing required property '";
        // For a root error whose description starts with the missing-property wording, the name is
        // cut from the text: a description such as Missing required property 'limit'. yields limit
        // once the trailing period and quote are dropped.
        if (prop.empty() && e.description.rfind(missing, 0) == 0) {
          prop = e.description.substr(missing.size());
          if (!prop.empty() && prop.back() == '.') prop.pop_back();
          if (!prop.empty() && prop.back() == '\'') prop.pop_back();
        }
        if (e.context.size() < 2 && errors.size() > 1) continue;  // the summary line of the root
        std::string key = prop.empty() ? pathOf(e.context) : prop;
        // Errors are deduplicated by property name, or by path when none is known, so a property
        // failing several keywords keeps only its first line; a matching validationTexts entry
        // replaces the generic "path: description" line.
        if (!seen.insert(key).second) continue;
        auto text = tool.validationTexts.find(prop);
        lines.push_back(text != tool.validationTexts.end() ? text->second : pathOf(e.context) + ": " + e.description);
      }
      std::string detail;
      for (const auto& l : lines) detail += (detail.empty() ? "" : "; ") + l;
      check.error = prefix + (detail.empty() ? std::string("the arguments do not match the schema") : detail);
      return check;
    }
  } catch (const std::exception& e) {
    // A schema valijson cannot parse, or any other thrown std::exception, refuses the call with
    // the exception's text instead of ending the process.
    check.error = prefix + "the tool's input schema cannot be used (" + e.what() + ")";
    return check;
  }

  if (tool.dropUnknownProperties && input.is_object()) {
    const Json* props = nullptr;
    // Without a properties object in the schema, props stays null and every key is dropped,
    // leaving an empty object.
    if (auto it = tool.inputSchema.find("properties"); it != tool.inputSchema.end() && it->is_object()) props = &*it;
    Json kept = Json::object();
    for (auto& [k, v] : input.items())
      if (props && props->contains(k)) kept[k] = v;
    input = std::move(kept);
  }
  check.ok = true;
  check.input = std::move(input);
  return check;
}

}  // namespace zv::tools
