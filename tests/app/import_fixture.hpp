/*
 * Builds, as JSON values, a ChatGPT export array of three conversations for the import tests. Each
 * conversation's mapping is an object of nodes keyed by id, linked both ways through parent and
 * children. gptNode makes a node, gptMessage fills the message record and textContent wraps text
 * parts. chatgptExport wires the graph and sets each conversation's title, times and ids. Times
 * are seconds since the epoch, some fractional, and some messages carry null instead.
 */
#pragma once
// A small ChatGPT data export, written by hand: one conversation with a regenerated
// answer (two branches), a node whose parent was deleted, hidden and system messages,
// a code part, tool output and an image; one whose current node is missing; one with
// no mapping at all.
#include <string>

#include "util/json.hpp"

namespace zv::app::test {

inline Json gptNode(const std::string& id, Json parent, Json children, Json message) {
  return Json{{"id", id}, {"message", std::move(message)}, {"parent", std::move(parent)}, {"children", std::move(children)}};
}

// The id depends only on the role, so messages with the same role share an id. hidden sets the one
// metadata flag; otherwise metadata is empty.
inline Json gptMessage(const std::string& role, Json content, Json time, bool hidden = false, const std::string& recipient = "all") {
  Json m{{"id", "m-" + role}, {"author", {{"role", role}, {"name", nullptr}, {"metadata", Json::object()}}},
         {"create_time", std::move(time)}, {"update_time", nullptr}, {"content", std::move(content)},
         {"status", "finished_successfully"}, {"end_turn", true}, {"weight", 1.0},
         {"metadata", hidden ? Json{{"is_visually_hidden_from_conversation", true}} : Json::object()},
         {"recipient", recipient}};
  return m;
}

inline Json textContent(Json parts) { return Json{{"content_type", "text"}, {"parts", std::move(parts)}}; }

inline Json chatgptExport() {
  Json sorting = Json::object();
  Json& m = sorting["mapping"] = Json::object();
  m["root"] = gptNode("root", nullptr, {"sys"}, nullptr);
  m["sys"] = gptNode("sys", "root", {"u1"}, gptMessage("system", textContent({""}), nullptr, true));
  // Of u1's two children, current_node leads back through a1, so a1-old is the branch not shown.
  // The .5 second becomes the 500 ms the tests expect.
  m["u1"] = gptNode("u1", "sys", {"a1-old", "a1"}, gptMessage("user", textContent({"How do I sort a list?"}), 1700000000.5));
  m["a1-old"] = gptNode("a1-old", "u1", Json::array(), gptMessage("assistant", textContent({"Old answer, regenerated away"}), 1700000010.0));
  m["a1"] = gptNode("a1", "u1", {"t1"},
                    gptMessage("assistant", Json{{"content_type", "code"}, {"language", "python"}, {"text", "sorted(xs)\n"}},
                               1700000020.25, false, "python"));
  m["t1"] = gptNode("t1", "a1", {"a2"},
                    gptMessage("tool", Json{{"content_type", "execution_output"}, {"text", "[1, 2]"}}, 1700000021.0));
  m["a2"] = gptNode("a2", "t1", {"u2"}, gptMessage("assistant", textContent({"Use `sorted`."}), 1700000030.0));
  // The parts mix an image pointer object with a text string, and the pointer carries no image
  // bytes.
  m["u2"] = gptNode("u2", "a2", {"a3"},
                    gptMessage("user",
                               Json{{"content_type", "multimodal_text"},
                                    {"parts", {{{"content_type", "image_asset_pointer"}, {"asset_pointer", "file-service://file-1"}},
                                               "What is in this picture?"}}},
                               1700000040.0));
  m["a3"] = gptNode("a3", "u2", {"ctx"}, gptMessage("assistant", textContent({"A cat.", "It sleeps."}), nullptr));
  m["ctx"] = gptNode("ctx", "a3", Json::array(), gptMessage("assistant", textContent({"hidden context"}), 1700000050.0, true));
  // Its parent id names no node in the mapping.
  m["orphan"] = gptNode("orphan", "deleted-node", Json::array(), gptMessage("user", textContent({"A deleted question"}), 1700000060.0));
  sorting["title"] = "Sorting lists";
  sorting["create_time"] = 1700000000.0;
  sorting["update_time"] = 1700000050.0;
  // The current node is the hidden leaf ctx, whose parent chain is ctx, a3, u2, a2, t1, a1, u1,
  // sys, root.
  sorting["current_node"] = "ctx";
  sorting["conversation_id"] = "conv-sorting";
  sorting["id"] = "conv-sorting";

  // There is no current_node here: q has two leaf replies, y being the later one.
  Json leafOnly = Json::object();
  Json& n = leafOnly["mapping"] = Json::object();
  n["r"] = gptNode("r", nullptr, {"q"}, nullptr);
  n["q"] = gptNode("q", "r", {"x", "y"}, gptMessage("user", textContent({"Hello"}), 1700100000.0));
  n["x"] = gptNode("x", "q", Json::array(), gptMessage("assistant", textContent({"Earlier reply"}), 1700100001.0));
  n["y"] = gptNode("y", "q", Json::array(), gptMessage("assistant", textContent({"Later reply"}), 1700100002.0));
  leafOnly["title"] = "No current node";
  leafOnly["create_time"] = 1700100000.0;
  leafOnly["conversation_id"] = "conv-leaf";

  // This conversation has no mapping key at all.
  Json empty{{"title", "Broken"}, {"create_time", 1700200000.0}, {"conversation_id", "conv-broken"}};
  // Order matters: the tests take element 1 for the leaf-only conversation.
  return Json::array({sorting, leafOnly, empty});
}

}  // namespace zv::app::test
