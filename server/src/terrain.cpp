// SPDX-License-Identifier: Apache-2.0
#include "terrain.hpp"

namespace zeldev {

namespace {

// Answers terrain queries and edits arriving from an avatar's link. Each request is read field by
// field, checked, run against the scene's store and answered under the tid it came with; without a
// readable tid there is no reply. Accepted edits are also passed on to the scene and its observer.
constexpr size_t kNodeBytes = 384;  // 64 x (height float, texture u16)

}  // namespace

void Terrain::query(Avatar& a, Reader& r) {
  int32_t tid = 0, tx = 0, tz = 0;
  int32_t have[16];
  if (!r.i32(tid)) return;
  if (!r.i32(tx) || !r.i32(tz)) return a.link.send(result(tid, TerrainResult::kMalformed));
  // Revisions the client does not name are sent whatever they are.
  for (auto& h : have)
    if (!r.i32(h)) h = -1;
  Writer w(kTerrainQuery);
  w.i32(tid).i32(TerrainResult::kOk).i32(tx).i32(tz);
  for (int nz = 0; nz < 4; ++nz)
    for (int nx = 0; nx < 4; ++nx) {
      auto node = scene_.store.terrainNode(scene_.info.id, tx, tz, nx, nz);
      // Stored revisions start at 1, so an unnamed one (-1) lets any stored node through. A client
      // naming 3 at index 6 (nz 1, nx 2) gets that node from revision 4 on. Skipped nodes still
      // send -1, which keeps all sixteen in order.
      if (!node || node->revision <= have[nz * 4 + nx] || node->cells.size() != kNodeBytes) {
        w.i32(-1);
        continue;
      }
      w.i32(node->revision).raw(node->cells.data(), kNodeBytes);
    }
  a.link.send(w.frame());
}

void Terrain::setNode(Avatar& a, Reader& r) {
  int32_t tid = 0, tx = 0, tz = 0, unused = 0;
  uint8_t nx = 0, nz = 0;
  std::string cells(kNodeBytes, '\0');
  if (!r.i32(tid)) return;
  if (!r.i32(tx) || !r.i32(tz) || !r.u8(nx) || !r.u8(nz) || !r.i32(unused) ||
      !r.raw(&cells[0], kNodeBytes) || nx > 3 || nz > 3)
    return a.link.send(result(tid, TerrainResult::kMalformed));
  const std::string& world = scene_.info.name;
  if (!scene_.allowed(a, "terrain")) {
    scene_.log("%s (session %d) may not change terrain in %s", a.name.c_str(), a.session,
               world.c_str());
    return a.link.send(result(tid, TerrainResult::kDenied));
  }
  Store& store = scene_.store;
  int id = scene_.info.id, rev = 0;
  // Quota check and write share one transaction. Returning early leaves rev at 0, which no newly
  // stored node has, so 0 below means the quota refused it.
  store.atomically([&] {
    // Setting a node again takes no more room, so a full world can still
    // be reshaped.
    if (!store.terrainNode(id, tx, tz, nx, nz) &&
        store.terrainNodeCount(id) >= opt_.maxTerrainNodesPerWorld)
      return;
    rev = store.setTerrainNode(id, tx, tz, nx, nz, cells);
  });
  if (rev == 0) {
    scene_.log("%s (session %d): the terrain of %s is at its quota", a.name.c_str(), a.session,
               world.c_str());
    return a.link.send(result(tid, TerrainResult::kFull));
  }
  a.link.send(result(tid, TerrainResult::kOk));
  scene_.toAll(Writer(kTerrainNodeChanged).i32(tx).i32(tz).u8(nx).u8(nz).frame(), &a);
  if (scene_.observer) scene_.observer->terrainChanged(scene_.info, tx, tz, nx, nz);
  scene_.log("%s set terrain node (%d,%d)/(%u,%u) in %s, revision %d", a.name.c_str(), tx, tz,
             unsigned(nx), unsigned(nz), world.c_str(), rev);
}

}  // namespace zeldev
