// SPDX-License-Identifier: Apache-2.0
// Loads a chosen libzel before the addon, which is linked against its
// soname: the dynamic loader then takes the one already loaded instead of
// searching. Kept apart from the addon because the addon cannot load until
// some libzel is there.

#include <dlfcn.h>
#include <node_api.h>

#include <string>

namespace {

// load(path): "" once loaded, else the loader's own words.
napi_value Load(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_value result;
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 1) {
    napi_throw_type_error(env, nullptr, "load(path)");
    return nullptr;
  }
  size_t length = 0;
  if (napi_get_value_string_utf8(env, argv[0], nullptr, 0, &length) != napi_ok) {
    napi_throw_type_error(env, nullptr, "load(path): path must be a string");
    return nullptr;
  }
  std::string path(length, '\0');
  napi_get_value_string_utf8(env, argv[0], path.data(), length + 1, &length);
  // Never closed: the addon's symbols are bound to it for the process's life.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  const char* error = handle == nullptr ? dlerror() : nullptr;
  napi_create_string_utf8(env, error != nullptr ? error : "", NAPI_AUTO_LENGTH, &result);
  return result;
}

napi_value Init(napi_env env, napi_value exports) {
  napi_value load;
  napi_create_function(env, "load", NAPI_AUTO_LENGTH, Load, nullptr, &load);
  napi_set_named_property(env, exports, "load", load);
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
