// serve in a build without the page (KELVO_SERVE=OFF, as a cross build on a machine whose
// Graphviz cannot be installed for the target beside its own): the command is known and says why
// it cannot run, rather than being taken for a typing mistake.
#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"

namespace kelvo::events {

int Serve(const Options&, const Environment&) {
  return Fail(Failure::Plain(
      "serve is not in this build of kelvo-events: it was built without the page of the chain "
      "(KELVO_SERVE=OFF, for want of Graphviz's libgvc and cpp-httplib); a build on the machine "
      "it runs on has it"));
}

}  // namespace kelvo::events
