// Named values attached to a log entry: an immutable chain that any number of chains may share.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/log/value.h"

namespace kelvo::log {

// A chain of fields, designated by its newest node; a default-made chain is the empty one.
// Nodes never change once made and live as long as any chain reaches them, so chains are cheap to
// copy and may be read from any thread.
class Fields {
 public:
  Fields() = default;

  // A new chain: one node holding name and value in front of this chain, which stays as it was.
  Fields With(std::string name, Value value) const {
    return Fields(std::make_shared<const Node>(std::move(name), std::move(value), newest_));
  }

  // Calls visit(name, value) for each node, newest first, until it returns false.
  template <class Visitor>
  void ForEach(Visitor&& visit) const {
    for (const Node* node = newest_.get(); node != nullptr; node = node->previous.get()) {
      if (!visit(std::as_const(node->name), std::as_const(node->value))) return;
    }
  }

  bool IsEmpty() const { return newest_ == nullptr; }

 private:
  struct Node {
    Node(std::string n, Value v, std::shared_ptr<const Node> p)
        : name(std::move(n)), value(std::move(v)), previous(std::move(p)) {}
    std::string name;  // any text, empty included; need not be unique
    Value value;
    std::shared_ptr<const Node> previous;
  };

  explicit Fields(std::shared_ptr<const Node> newest) : newest_(std::move(newest)) {}

  std::shared_ptr<const Node> newest_;
};

}  // namespace kelvo::log
