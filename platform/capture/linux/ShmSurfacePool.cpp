#include "platform/capture/linux/ShmSurfacePool.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "foundation/runtime/Prefault.h"

namespace ulmo {

// What the surfaces share with the pool; they keep it alive, so a surface returned after its pool
// (and its stream) ended finds it still there and frees itself.
struct ShmSurfacePool::State {
  std::mutex mutex;
  std::vector<ShmSurface*> free;
  int lent = 0;
  bool closed = false;
};

ShmSurfacePool::ShmSurface::~ShmSurface() { shmdt(MutableBaseAddress()); }

void ShmSurfacePool::ShmSurface::OnLastRelease() {
  std::shared_ptr<State> pool = m_pool;
  std::unique_lock lock(pool->mutex);
  --pool->lent;
  if (pool->closed) {
    lock.unlock();
    delete this;
    return;
  }
  ResetReferences();
  pool->free.push_back(this);
}

std::shared_ptr<ShmSurfacePool> ShmSurfacePool::Make(xcb_connection_t* connection, int width, int height, int count) {
  if (!connection || width <= 0 || height <= 0 || count <= 0) return nullptr;
  std::shared_ptr<ShmSurfacePool> pool(new ShmSurfacePool(width, height));
  pool->m_connection = connection;
  pool->m_state = std::make_shared<State>();
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  for (int i = 0; i < count; ++i) {
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    // Mapped now, while nothing writes it yet: the first grabs into a fresh segment, and the
    // encoder's first reads of them, would otherwise take a page fault per 4 KiB.
    Prefault(base, bytes);
    std::uint32_t segment = xcb_generate_id(connection);
    xcb_generic_error_t* error = xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, id, 0));
    // Marked for removal at once: the segment goes when the server and this process let go of it.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      std::free(error);
      shmdt(base);
      return nullptr;
    }
    pool->m_state->free.push_back(
        new ShmSurface(width, height, static_cast<std::uint8_t*>(base), segment, pool->m_state));
  }
  return pool;
}

ShmSurfacePool::~ShmSurfacePool() {
  if (!m_state) return;
  std::vector<ShmSurface*> idle;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    idle.swap(m_state->free);
  }
  for (ShmSurface* s : idle) {
    xcb_shm_detach(m_connection, s->Segment());
    delete s;
  }
  xcb_flush(m_connection);
}

ShmSurfacePool::ShmSurface* ShmSurfacePool::Acquire() {
  std::lock_guard lock(m_state->mutex);
  if (m_state->free.empty()) return nullptr;
  ShmSurface* s = m_state->free.back();
  m_state->free.pop_back();
  ++m_state->lent;
  return s;
}

int ShmSurfacePool::LentCount() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->lent;
}

}  // namespace ulmo
