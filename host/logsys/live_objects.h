// live_objects.h: LiveObject, a base that keeps every log system and writer
// of the library on one list while it lives.
//
// The plug-in holds its log system and writer for good: it never releases
// them, and forgets them when it is unloaded. The library's own list keeps
// them reachable from the library, which stays loaded, so that they are held
// objects, not lost ones, to whoever looks at the process's memory (a leak
// checker). Callable from any thread.
#ifndef KVX_HOST_LOGSYS_LIVE_OBJECTS_H_
#define KVX_HOST_LOGSYS_LIVE_OBJECTS_H_

namespace kvx {
namespace logsys {

class LiveObject {
 protected:
  LiveObject();  // put on the list
  ~LiveObject();  // taken off it

 public:
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;

 private:
  LiveObject* previous_ = nullptr;
  LiveObject* next_ = nullptr;
};

}  // namespace logsys
}  // namespace kvx

#endif  // KVX_HOST_LOGSYS_LIVE_OBJECTS_H_
