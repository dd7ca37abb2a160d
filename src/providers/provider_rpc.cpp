/*
 * Exposes the provider subsystem as named bridge methods on an Rpc object and pushes change
 * notifications. Synchronous handlers validate parameters first, throwing InvalidParams for
 * malformed input, then run the service call inside guarded, which turns other exceptions into a
 * failure result. Async handlers pass a Reply to the model catalogue or the local-model manager,
 * which answer through callbacks. Lambdas capture the service, catalogue, manager and Rpc by
 * reference, so all four must outlive the registered methods. Provider lists taken from the
 * service go out through publicSnapshot, which masks stored keys.
 */
#include "providers/provider_rpc.hpp"

#include "providers/model_catalogue.hpp"
#include "providers/model_protocol.hpp"
#include "providers/provider_registry.hpp"
#include "providers/provider_service.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace zv::providers {

namespace {

const log::Logger logger("ProviderService");

// Non-object params or a missing field give an empty list. A present field that is not an array of
// strings is a parameter error and is never silently filtered.
std::vector<std::string> stringList(const Json& params, const char* name) {
  std::vector<std::string> out;
  if (!params.is_object() || !params.contains(name)) return out;
  if (!params[name].is_array()) throw InvalidParams(std::string("`") + name + "` must be a list of texts");
  for (const auto& v : params[name]) {
    if (!v.is_string()) throw InvalidParams(std::string("`") + name + "` must be a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

Json notices(const std::vector<Notice>& list) {
  Json out = Json::array();
  for (const auto& n : list) out.push_back(n.toJson());
  return out;
}

Json providerList(const ProviderService& service) {
  Json list = Json::array();
  for (const auto& p : service.providerList()) list.push_back(publicSnapshot(p));
  return list;
}

// The three error fields are null together when connectionError is empty and set together
// otherwise.
Json ollamaState(const OllamaModelManager& m) {
  return Json{{"status", m.getOllamaProviderStatus().toJson()},
              {"isRefreshingLocal", m.isRefreshingLocal()},
              {"connectionError", m.connectionError() ? Json(*m.connectionError()) : Json(nullptr)},
              {"connectionErrorKey", m.connectionError() ? Json(m.connectionErrorKey()) : Json(nullptr)},
              {"connectionErrorDetail", m.connectionError() ? Json(m.connectionErrorDetail()) : Json(nullptr)},
              {"models", m.getLocalModels()}};
}

// Store and initialisation failures become the operation's error record.
template <class F>
Json guarded(F&& fn) {
  // InvalidParams is rethrown so the transport reports a parameter error; every other
  // std::exception is logged and returned as a Failure value instead of propagating.
  try {
    return fn();
  } catch (const InvalidParams&) {
    throw;
  } catch (const std::exception& e) {
    logger.error("操作失败:", e);
    return Failure(e.what());
  }
}

}  // namespace

Json publicSnapshot(const ProviderRecord& record) {
  Json j = toJson(record, true);
  // An empty key and the "ollama" placeholder hold no secret, so they are shown as is; any other
  // key becomes the mask.
  bool placeholder = record.apiKey.empty() || record.apiKey == "ollama";
  j["apiKey"] = placeholder ? record.apiKey : kMaskedApiKey;
  j["hasApiKey"] = !record.apiKey.empty();
  j["kind"] = kindName(providerKindOf(record.key));
  // getEffectiveBaseUrl is called twice on the same record, so both calls give the same result.
  j["effectiveBaseUrl"] = getEffectiveBaseUrl(&record) ? Json(*getEffectiveBaseUrl(&record)) : Json(nullptr);
  j["endpoint"] = chatEndpointFor(record);
  return j;
}

void registerProviderMethods(Rpc& rpc, ProviderService& service, ModelCatalogue& catalogue, OllamaModelManager& ollama) {
  // Every service change broadcasts the full masked list. The callback holds references, so rpc
  // and service must outlive the service's listeners.
  service.onChange([&rpc, &service] { rpc.notify("providers.changed", Json{{"providers", providerList(service)}}); });

  rpc.add("providers.list", [&service](const Json&, const CallContext&) {
    return guarded([&] {
      // Throws when init failed or never ran; guarded turns that into a Failure carrying the init
      // error.
      service.ready();
      return Json{{"success", true}, {"providers", providerList(service)}};
    });
  });

  rpc.add("providers.presets", [](const Json&, const CallContext&) {
    Json list = Json::array();
    // Presets hold only the placeholder key, so they are sent without masking.
    for (const auto& p : presetProviders()) list.push_back(toJson(p, true));
    return Json{{"success", true}, {"presets", list}};
  });

  rpc.add("providers.add", [&service](const Json& params, const CallContext&) -> Json {
    NewProviderInput in;
    in.name = trim(requireText(params, "name"));
    // Defaults to "openai" when the field is absent; any other value than the two accepted ones is
    // a parameter error.
    in.providerType = params.value("providerType", std::string("openai"));
    if (in.providerType != "openai" && in.providerType != "ollama")
      throw InvalidParams("`providerType` must be \"openai\" or \"ollama\"");
    // Non-string values are ignored rather than rejected, which leaves the field unset.
    if (params.contains("baseUrl") && params["baseUrl"].is_string()) in.baseUrl = params["baseUrl"].get<std::string>();
    if (params.contains("apiKey") && params["apiKey"].is_string()) in.apiKey = params["apiKey"].get<std::string>();
    if (params.contains("defaultBaseUrl") && params["defaultBaseUrl"].is_string())
      in.defaultBaseUrl = params["defaultBaseUrl"].get<std::string>();
    in.models = stringList(params, "models");
    // Checked after trimming, so a name of only spaces is refused; this is a Failure result, not a
    // parameter error.
    if (in.name.empty()) return Failure("Provider name cannot be empty");
    return guarded([&] { return Json{{"success", true}, {"key", service.addProvider(in)}}; });
  });

  rpc.add("providers.update", [&service](const Json& params, const CallContext&) {
    std::string key = requireText(params, "key");
    if (!params.contains("changes") || !params["changes"].is_object()) throw InvalidParams("`changes` must be an object");
    Json changes = params["changes"];
    // The masked form coming back means "unchanged".
    if (changes.contains("apiKey") && changes["apiKey"] == kMaskedApiKey) changes.erase("apiKey");
    return guarded([&]() -> Json {
      // Falls back to a store read when the in-memory list lacks the key.
      if (!service.getProvider(key) && !service.loadProviderWithModels(key)) return Failure("Provider " + key + " not found");
      service.updateProvider(key, changes);
      return Json{{"success", true}};
    });
  });

  rpc.add("providers.remove", [&service](const Json& params, const CallContext&) {
    std::string key = requireText(params, "key");
    // success reports whether the provider was removed, so an unknown key gives false.
    return guarded([&] { return Json{{"success", service.removeProvider(key)}}; });
  });

  rpc.add("providers.setActive", [&service](const Json& params, const CallContext&) {
    std::string key = requireText(params, "key");
    if (!params.contains("active") || !params["active"].is_boolean()) throw InvalidParams("`active` must be a boolean");
    return guarded([&] {
      service.setProviderActive(key, params["active"].get<bool>());
      return Json{{"success", true}};
    });
  });

  rpc.add("providers.revealApiKey", [&service](const Json& params, const CallContext&) -> Json {
    std::string key = requireText(params, "key");
    // Reads only the in-memory list and is not guarded; a key absent from the snapshot is reported
    // as not found. It returns the unmasked key, the only method here that does.
    const ProviderRecord* p = service.getProvider(key);
    if (!p) return Failure("Provider " + key + " not found");
    return Json{{"success", true}, {"apiKey", p->apiKey}};
  });

  rpc.add("providers.addModel", [&service](const Json& params, const CallContext&) -> Json {
    std::string key = requireText(params, "key");
    std::string model = trim(requireText(params, "model"));
    // Duplicates are ignored by the service, and the returned list is read from memory after the
    // change.
    if (model.empty()) return Failure("Model name cannot be empty");
    return guarded([&] {
      service.addModelToProvider(key, model);
      return Json{{"success", true}, {"models", service.getProviderSelectedModels(key)}};
    });
  });

  rpc.add("providers.removeModel", [&service](const Json& params, const CallContext&) {
    std::string key = requireText(params, "key");
    std::string model = requireText(params, "model");
    return guarded([&] {
      service.removeModelFromProvider(key, model);
      return Json{{"success", true}, {"models", service.getProviderSelectedModels(key)}};
    });
  });

  rpc.add("providers.setModels", [&service](const Json& params, const CallContext&) {
    std::string key = requireText(params, "key");
    std::vector<std::string> models = stringList(params, "models");
    return guarded([&] {
      // Replacing the whole list goes through updateProvider, which also reconciles the current
      // selection.
      service.updateProvider(key, Json{{"selectedModels", models}});
      return Json{{"success", true}, {"models", service.getProviderSelectedModels(key)}};
    });
  });

  rpc.addAsync("providers.fetchModelList", [&catalogue](const Json& params, Reply reply, const CallContext&) {
    std::string key = requireText(params, "key");
    catalogue.fetchProviderModelList(key, [reply](ModelListResult r) { reply.ok(r.toJson()); });
  });

  rpc.addAsync("providers.fetchAllModels", [&catalogue](const Json& params, Reply reply, const CallContext&) {
    std::string key = requireText(params, "key");
    catalogue.fetchAllModels(key, [reply](std::vector<std::string> models, std::vector<Notice> n) {
      // success is true only when the fetch produced no notices at all, of any type.
      reply.ok(Json{{"success", n.empty()}, {"models", models}, {"notices", notices(n)}});
    });
  });

  rpc.addAsync("providers.testModel", [&catalogue](const Json& params, Reply reply, const CallContext&) {
    std::string key = requireText(params, "key");
    std::string model = requireText(params, "model");
    catalogue.testProviderModel(key, model, [reply](bool ok, std::vector<Notice> n) {
      reply.ok(Json{{"success", ok}, {"notices", notices(n)}});
    });
  });

  rpc.add("selection.get", [&service](const Json&, const CallContext&) {
    const auto& s = service.selection();
    return Json{{"currentProvider", s.currentProvider()}, {"currentModel", s.currentModel()}};
  });

  rpc.add("selection.set", [&service](const Json& params, const CallContext&) {
    auto& s = service.selection();
    bool hasModel = params.is_object() && params.contains("model");
    bool hasProvider = params.is_object() && params.contains("provider");
    if ((hasModel && !params["model"].is_string()) || (hasProvider && !params["provider"].is_string()))
      throw InvalidParams("`model` and `provider` must be texts");
    // With both fields there is one combined set, with one only that part changes, and with
    // neither nothing changes and the current pair is returned.
    if (hasModel && hasProvider) s.setCurrentModelAndProvider(params["model"], params["provider"]);
    else if (hasModel) s.setCurrentModelOnly(params["model"]);
    else if (hasProvider) s.setCurrentProviderOnly(params["provider"]);
    return Json{{"success", true}, {"currentProvider", s.currentProvider()}, {"currentModel", s.currentModel()}};
  });

  rpc.add("ollama.state", [&ollama](const Json&, const CallContext&) { return ollamaState(ollama); });

  rpc.addAsync("ollama.checkConnection", [&rpc, &ollama](const Json&, Reply reply, const CallContext&) {
    // The callback captures rpc and ollama by reference and may run after the handler returns, so
    // both must outlive it.
    ollama.checkOllamaConnection([&rpc, &ollama, reply](bool ok, std::vector<Notice> n) {
      Json state = ollamaState(ollama);
      rpc.notify("ollama.changed", state);
      reply.ok(Json{{"success", true}, {"connected", ok}, {"notices", notices(n)}, {"state", state}});
    });
  });

  rpc.addAsync("ollama.refresh", [&rpc, &ollama](const Json&, Reply reply, const CallContext&) {
    ollama.refreshLocalModels([&rpc, &ollama, reply](std::vector<Notice> n) {
      Json state = ollamaState(ollama);
      rpc.notify("ollama.changed", state);
      bool failed = false;
      // Only notices of type "error" make success false; other types still count as success.
      for (const auto& x : n) failed |= x.type == "error";
      reply.ok(Json{{"success", !failed}, {"notices", notices(n)}, {"state", state}});
    });
    // The refreshing state goes out at once so every window can show it.
    if (ollama.isRefreshingLocal()) rpc.notify("ollama.changed", ollamaState(ollama));
  });
}

}  // namespace zv::providers
