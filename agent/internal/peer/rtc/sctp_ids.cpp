#include "agent/internal/peer/rtc/sctp_ids.h"

#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>

namespace quenlor::rtc {

namespace {

/// webrtcbin pairs its SCTP encoder and decoder through a process-wide table
/// keyed by an association id that it draws at random below 65536; two
/// connections of one process that draw the same id share one association,
/// and the later one's channels never open. Each connection's pair gets an
/// id that no other live connection of the process holds instead, set as
/// the two elements join the bin: before they start and before any pad is
/// requested. The id is free again once the connection's webrtcbin is gone.
class SctpIds {
 public:
  ~SctpIds() {
    if (id_ < 0) return;
    std::lock_guard lk(Table().mu);
    Table().used.erase(static_cast<uint16_t>(id_));
  }

  static void Added(GstBin*, GstElement* el, gpointer data) {
    GstElementFactory* f = gst_element_get_factory(el);
    if (!f) return;
    std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
    if (name != "sctpenc" && name != "sctpdec") return;
    auto* self = static_cast<SctpIds*>(data);
    int id = self->Take();
    if (id >= 0) g_object_set(el, "sctp-association-id", static_cast<guint>(id), nullptr);
  }
  static void Free(gpointer data, GClosure*) { delete static_cast<SctpIds*>(data); }

 private:
  struct Ids {
    std::mutex mu;
    std::set<uint16_t> used;
    uint16_t next = 1;
  };
  static Ids& Table() {
    static Ids* t = new Ids;  // outlives every connection, whatever the exit order
    return *t;
  }
  /// This connection's id, taken on its first element; -1 when all 65,536
  /// are held (the stack's own draw then stands).
  int Take() {
    std::lock_guard lk(Table().mu);
    if (id_ >= 0) return id_;
    auto& t = Table();
    for (int tries = 0; tries < 65536; ++tries) {
      uint16_t v = t.next++;
      if (t.used.insert(v).second) return id_ = v;
    }
    return -1;
  }
  int id_ = -1;  // under the table's lock
};

}  // namespace

void AssignSctpIds(GstElement* webrtc) {
  g_signal_connect_data(webrtc, "element-added", G_CALLBACK(SctpIds::Added), new SctpIds, SctpIds::Free,
                        GConnectFlags(0));
}

}  // namespace quenlor::rtc
