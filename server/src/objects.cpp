// SPDX-License-Identifier: Apache-2.0
#include "objects.hpp"

#include <cmath>
#include <cstdlib>

namespace zeldev {

namespace {

// Serves requests about the objects placed in one world. Edits share one path: parse, check rights
// and limits, write to the store in one atomic step together with a new cell revision, answer the
// sender, then announce the result through toAll and the observer. Because an edit bumps the
// revision of the cells it touches, cellQuery can compare the client's number with the store's and
// skip the records of a cell that has not changed. An edit that fails is not announced.
Writer objectRecord(uint8_t type, const Object& o, int session) {
  Writer w(type);
  w.i32(o.id)
      .str(o.model)
      .str(o.action)
      .str(o.description)
      .f32(float(o.x))
      .f32(float(o.y))
      .f32(float(o.z))
      .f32(o.rx)
      .f32(o.ry)
      .f32(o.rz)
      .i32(o.time)
      .i32(o.owner)
      .u8(o.type)
      .lstr(o.data)
      .f32(o.angle)
      .i32(session)
      .f64(o.x)
      .f64(o.y)
      .f64(o.z);
  return w;
}

// Carries the object fields of objectRecord in a different order, so a change to one layout has to
// be made separately in the other.
Writer getReply(int32_t tid, const Object& o) {
  Writer w(kResult);
  w.i32(tid)
      .u8(ObjectGetResult::kOk)
      .i32(o.id)
      .u8(o.type)
      .f32(float(o.x))
      .f32(float(o.y))
      .f32(float(o.z))
      .f32(o.rx)
      .f32(o.ry)
      .f32(o.rz)
      .f32(o.angle)
      .i32(o.time)
      .i32(o.owner)
      .str(o.model)
      .str(o.action)
      .str(o.description)
      .lstr(o.data)
      .f64(o.x)
      .f64(o.y)
      .f64(o.z);
  return w;
}

// The request's object fields, shared by add, load and change.
bool readObject(Reader& r, Object& o, bool load) {
  float fx, fy, fz;
  if (load) {
    int32_t owner, time;
    // Only a load brings its own owner and time; for add and change the caller fills them in. The
    // angle also sits at a different place in the two layouts.
    if (!r.u8(o.type) || !r.i32(owner) || !r.i32(time)) return false;
    o.owner = owner;
    o.time = time;
    if (!r.f32(fx) || !r.f32(fy) || !r.f32(fz) || !r.f32(o.rx) || !r.f32(o.ry) || !r.f32(o.rz) ||
        !r.f32(o.angle) || !r.str(o.model) || !r.str(o.description) || !r.str(o.action) ||
        !r.lstr(o.data))
      return false;
  } else {
    if (!r.u8(o.type) || !r.f32(fx) || !r.f32(fy) || !r.f32(fz) || !r.f32(o.rx) || !r.f32(o.ry) ||
        !r.f32(o.rz) || !r.str(o.model) || !r.str(o.description) || !r.str(o.action) ||
        !r.lstr(o.data) || !r.f32(o.angle))
      return false;
  }
  double dx, dy, dz;
  // The doubles at the end are optional and count only when all three are there. A request that
  // ends after the basic fields, with fx 12.5, gives o.x 12.5.
  if (r.f64(dx) && r.f64(dy) && r.f64(dz)) {
    o.x = dx;
    o.y = dy;
    o.z = dz;
  } else {
    o.x = fx;
    o.y = fy;
    o.z = fz;
  }
  return true;
}

bool sane(const Object& o) {
  for (double v : {o.x, o.y, o.z, double(o.rx), double(o.ry), double(o.rz), double(o.angle)})
    if (!std::isfinite(v) || std::fabs(v) > 1e9) return false;
  // Every message that carries the object back must fit one frame.
  return objectRecord(kObject, o, 0).bodySize() <= kMaxBody &&
         getReply(0, o).bodySize() <= kMaxBody;
}

}  // namespace

// Sends the refusal itself, so callers just return on nullopt. An object of another world is
// reported as not found. The "build" right covers one's own objects; those of others need
// "edit_all" too.
std::optional<Object> Objects::editable(Avatar& a, int id, int32_t tid) {
  auto o = scene_.store.object(id);
  if (!o || o->world != scene_.info.id) {
    a.link.send(result(tid, ObjectResult::kNotFound));
    return std::nullopt;
  }
  if (!scene_.allowed(a, "build") || (o->owner != a.userId && !scene_.allowed(a, "edit_all"))) {
    a.link.send(result(tid, ObjectResult::kDenied));
    return std::nullopt;
  }
  return o;
}

// With a limit of 100, a cell holding 99 has room and one holding 100 does not. atoi turns text
// that is not a number into 0, which makes every cell full.
bool Objects::cellFull(int cx, int cz) const {
  int limit = std::atoi(scene_.settings["cell_object_limit"].c_str());
  return scene_.store.objectCountInCell(scene_.info.id, cx, cz) >= limit;
}

static int64_t storage(const Object& o) {
  return int64_t(o.model.size() + o.description.size() + o.action.size() + o.data.size());
}

// before is the stored version on a change and null on an add, so only growth counts: going from
// 500 to 700 bytes adds 200. A change that does not grow skips the totals, but the limit on data
// applies to it as well.
bool Objects::withinQuota(const Object& o, const Object* before) const {
  if (o.data.size() > opt_.maxObjectDataBytes) return false;
  int64_t added = storage(o) - (before ? storage(*before) : 0);
  if (added <= 0) return true;
  return scene_.store.storageOfOwner(o.owner) + added <= opt_.maxStoragePerUser &&
         scene_.store.storageOfWorld(scene_.info.id) + added <= opt_.maxStoragePerWorld;
}

void Objects::add(Avatar& a, Reader& r, bool load) {
  int32_t tid = 0;
  if (!r.i32(tid)) return;
  Object o;
  o.world = scene_.info.id;
  auto reply = [&](uint8_t b, int id) {
    a.link.send(Writer(kResult).i32(tid).u8(b).i32(id).frame());
  };
  if (!readObject(r, o, load) || !sane(o)) return reply(ObjectResult::kMalformed, 0);
  if (!scene_.allowed(a, "build") ||
      (load && o.owner != a.userId && !scene_.allowed(a, "edit_all"))) {
    scene_.log("%s (session %d) may not build in %s", a.name.c_str(), a.session,
               scene_.info.name.c_str());
    return reply(ObjectResult::kDenied, 0);
  }
  int cx = cellOf(o.x), cz = cellOf(o.z);
  if (!load || o.time == 0) o.time = clock_.unixSeconds();
  if (!load) o.owner = a.userId;
  bool fits = false;
  // The limits are checked in the same atomic step as the insert. The new revision belongs there
  // too, or clients would go on taking an outdated copy of the cell for current.
  scene_.store.atomically([&] {
    if (cellFull(cx, cz) || !withinQuota(o, nullptr)) return;
    scene_.store.addObject(o);
    scene_.store.bumpCell(scene_.info.id, cx, cz);
    fits = true;
  });
  if (!fits) return reply(ObjectResult::kInvalid, 0);
  reply(ObjectResult::kOk, o.id);
  scene_.toAll(objectRecord(kObject, o, a.session).frame(), &a);
  if (scene_.observer) scene_.observer->objectChanged(scene_.info, o);
  scene_.log("%s %s object %d in %s cell (%d,%d)", a.name.c_str(), load ? "loaded" : "built", o.id,
             scene_.info.name.c_str(), cx, cz);
}

void Objects::change(Avatar& a, Reader& r) {
  int32_t tid = 0, id = 0;
  if (!r.i32(tid)) return;
  Object o;
  if (!r.i32(id) || !readObject(r, o, false) || !sane(o))
    return a.link.send(result(tid, ObjectResult::kMalformed));
  auto old = editable(a, id, tid);
  if (!old) return;
  o.id = id;
  o.world = scene_.info.id;
  o.owner = old->owner;
  o.time = clock_.unixSeconds();
  int ocx = cellOf(old->x), ocz = cellOf(old->z), cx = cellOf(o.x), cz = cellOf(o.z);
  bool moved = ocx != cx || ocz != cz;
  bool fits = false;
  scene_.store.atomically([&] {
    // The cell limit matters only to an object entering a cell; one that stays can be changed even
    // when its cell is full.
    if ((moved && cellFull(cx, cz)) || !withinQuota(o, &*old)) return;
    scene_.store.updateObject(o);
    scene_.store.bumpCell(scene_.info.id, ocx, ocz);
    // Bumped only on a move, since otherwise both pairs name the same cell. Going from cell (1,0)
    // to (2,0) gives both a new revision.
    if (moved) scene_.store.bumpCell(scene_.info.id, cx, cz);
    fits = true;
  });
  if (!fits) return a.link.send(result(tid, ObjectResult::kInvalid));
  a.link.send(result(tid, ObjectResult::kOk));
  scene_.toAll(objectRecord(kObjectChange, o, a.session).frame(), &a);
  if (scene_.observer) scene_.observer->objectChanged(scene_.info, o);
  scene_.log("%s changed object %d in %s", a.name.c_str(), id, scene_.info.name.c_str());
}

void Objects::remove(Avatar& a, Reader& r) {
  int32_t tid = 0, id = 0;
  if (!r.i32(tid)) return;
  if (!r.i32(id)) return a.link.send(result(tid, ObjectResult::kMalformed));
  auto old = editable(a, id, tid);
  if (!old) return;
  scene_.store.atomically([&] {
    scene_.store.deleteObject(id);
    // Uses the copy fetched before the delete, which still knows the position.
    scene_.store.bumpCell(scene_.info.id, cellOf(old->x), cellOf(old->z));
  });
  a.link.send(result(tid, ObjectResult::kOk));
  scene_.toAll(Writer(kObjectDelete).i32(id).i32(a.session).frame(), &a);
  if (scene_.observer) scene_.observer->objectDeleted(scene_.info, id);
  scene_.log("%s deleted object %d in %s", a.name.c_str(), id, scene_.info.name.c_str());
}

void Objects::get(Avatar& a, Reader& r) {
  int32_t tid = 0, id = 0;
  if (!r.i32(tid)) return;
  if (!r.i32(id)) return a.link.send(result(tid, ObjectGetResult::kMalformed));
  auto o = scene_.store.object(id);
  if (!o || o->world != scene_.info.id) return a.link.send(result(tid, ObjectGetResult::kNotFound));
  a.link.send(getReply(tid, *o).frame());
}

void Objects::click(Avatar& a, Reader& r) {
  int32_t id = 0, target = 0;
  float hx = 0, hy = 0, hz = 0;
  // Clicks carry no request id, so bad ones and unknown objects are dropped without an answer.
  if (!r.i32(id) || !r.f32(hx) || !r.f32(hy) || !r.f32(hz)) return;
  r.i32(target);
  auto o = scene_.store.object(id);
  if (!o || o->world != scene_.info.id) return;
  scene_.toTarget(
      target,
      Writer(kObjectClick).i32(a.session).str(a.name).i32(id).f32(hx).f32(hy).f32(hz).frame(), a);
}

void Objects::bump(Avatar& a, Reader& r, uint8_t type) {
  int32_t id = 0, target = 0;
  if (!r.i32(id)) return;
  r.i32(target);
  auto o = scene_.store.object(id);
  if (!o || o->world != scene_.info.id) return;
  scene_.toTarget(target, Writer(type).i32(a.session).i32(id).frame(), a);
}

void Objects::cellQuery(Avatar& a, Reader& r) {
  int32_t cx = 0, cz = 0, rev = 0;
  if (!r.i32(cx) || !r.i32(cz)) return;
  r.i32(rev);
  int current = scene_.store.cellRevision(scene_.info.id, cx, cz);
  // One frame with flag 1 answers a client that is up to date; a full listing ends in the same
  // kind of frame with flag 0.
  if (rev == current) {
    a.link.send(Writer(kCell).i32(cx).i32(cz).i32(current).u8(1).frame());
    return;
  }
  // A few records at a time as the client reads them: a cell of large
  // objects never sits whole in the server's memory or output queue. The
  // revision is the one from before the first read, so a change meanwhile
  // makes the client ask again.
  Store& store = scene_.store;
  int world = scene_.info.id, after = 0;
  // after is the lambda's own copy and remembers the last id sent between calls. store is held by
  // reference and must outlive the stream.
  a.link.sendStream([&store, world, cx, cz, current, after](std::string& out) mutable {
    auto batch = store.objectsInCell(world, cx, cz, after, 8);
    for (auto& o : batch) {
      out += objectRecord(kObject, o, 0).frame();
      after = o.id;
    }
    // A full batch may have more behind it. With 16 objects the calls fetch 8, 8 and 0, and the
    // last one adds only the closing frame.
    if (batch.size() == 8) return true;
    out += Writer(kCell).i32(cx).i32(cz).i32(current).u8(0).frame();
    return false;
  });
}

}  // namespace zeldev
