// A mount namespace of its own for the calling thread and every process it starts from then on, for
// tests whose programs mount file systems (a FUSE drive folder, a small tmpfs): whatever is mounted
// there goes away with the last process in it, also when the test program is killed part-way, so no
// mount is left behind in the temporary folders.
#pragma once

namespace velmora::testing {

class PrivateMounts {
 public:
  PrivateMounts();
  // The thread goes back to the machine's namespace; the private one ends with its last process.
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // False where no namespace could be made (no CAP_SYS_ADMIN): mounts then land in the machine's.
  bool active() const { return home_ >= 0; }

 private:
  void leave();
  int home_ = -1;  // the machine's namespace
  int cwd_ = -1;   // going back to a namespace moves a thread to its root
};

}  // namespace velmora::testing
