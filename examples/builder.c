// SPDX-License-Identifier: Apache-2.0
/*
 * builder: builds an object, changes it, reads it back and deletes it,
 * printing what each request's callback reports.
 *
 * First start a development server with the demonstration universe, from
 * the top of the source tree (it listens on port 6670):
 *
 *   build/server/zel-devserver serve --config server/demo.json --memory &
 *
 * then run:
 *
 *   build/examples/builder --port 6670 --user bob --password bob-pw --world Harbour
 *
 * Options: the usual --host/--port/--user/--password/--world, plus
 *   --model NAME   model of the object (crate.rwx)
 *   --keep         leave the object standing instead of deleting it
 *
 * Object requests take their parameters from attributes: set ZEL_OBJECT_*
 * first, then call zel_object_add or zel_object_change. The answer comes
 * later, from inside zel_wait, as a callback with a result code.
 * Exit status: 0 when every request succeeded.
 */
#include "common.h"

/* What the last callback reported. */
struct outcome {
  int done;
  int result;
  int reference;
};

static void on_result(zel_instance zi, int result, int reference) {
  struct outcome* out = zel_user_data(zi);
  out->done = 1;
  out->result = result;
  out->reference = reference;
}

/* Drive the instance until the callback arrives or ten seconds pass. */
static int wait_for_result(zel_instance zi, struct outcome* out) {
  double deadline = example_now() + 10;
  while (!out->done && example_now() < deadline) zel_wait(zi, 100);
  if (!out->done) return ZEL_RC_TIMEOUT;
  return out->result;
}

/* Send one request and report its outcome; returns the result code. */
static int request(zel_instance zi, struct outcome* out, const char* what, int reference,
                   int (*send)(zel_instance)) {
  out->done = 0;
  /* The reference comes back with the callback: one handler can serve many
     requests and still tell them apart. */
  zel_int_set(zi, ZEL_REFERENCE_NUMBER, reference);
  int rc = send(zi);
  if (rc == ZEL_RC_SUCCESS) rc = wait_for_result(zi, out);
  printf("%-7s %s (%d)", what, zel_result_text(rc), rc);
  if (rc == ZEL_RC_SUCCESS && out->reference != reference)
    printf(" but with reference %d instead of %d", out->reference, reference);
  return rc;
}

static int send_get(zel_instance zi) { return zel_object_get(zi, zel_int(zi, ZEL_OBJECT_ID)); }
static int send_delete(zel_instance zi) {
  return zel_object_delete(zi, zel_int(zi, ZEL_OBJECT_ID));
}

static void set_position(zel_instance zi, double x, double y, double z) {
  zel_double_set(zi, ZEL_OBJECT_X, x);
  zel_double_set(zi, ZEL_OBJECT_Y, y);
  zel_double_set(zi, ZEL_OBJECT_Z, z);
}

int main(int argc, char** argv) {
  struct example_options o;
  const char* model = "crate.rwx";
  int keep = 0;
  example_defaults(&o);
  static const struct option longopts[] = {EXAMPLE_LONG_OPTIONS,
                                           {"model", required_argument, 0, 'm'},
                                           {"keep", no_argument, 0, 'k'},
                                           {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "m:k", longopts, NULL)) != -1) {
    if (example_option(&o, c, optarg)) continue;
    if (c == 'm')
      model = optarg;
    else if (c == 'k')
      keep = 1;
    else {
      fprintf(stderr, "usage: builder [options]\n" EXAMPLE_USAGE
                      "  --model NAME         model of the object (crate.rwx)\n"
                      "  --keep               do not delete the object at the end\n");
      return 2;
    }
  }

  zel_instance zi = example_connect(&o, "builder");
  if (!zi) return 1;
  struct outcome out = {0, 0, 0};
  zel_user_data_set(zi, &out);
  /* Setting these callbacks is what makes the object requests report back. */
  zel_callback_set(zi, ZEL_CALLBACK_OBJECT_ADD, on_result);
  zel_callback_set(zi, ZEL_CALLBACK_OBJECT_CHANGE, on_result);
  zel_callback_set(zi, ZEL_CALLBACK_OBJECT_GET, on_result);
  zel_callback_set(zi, ZEL_CALLBACK_OBJECT_DELETE, on_result);
  if (example_enter(zi, o.world, "builder") != ZEL_RC_SUCCESS) {
    zel_destroy(zi);
    return 1;
  }
  printf("entered %s as %s\n", o.world, o.user);
  int failures = 0;

  /* 1. Add: a new object at (6, 0, 4). The server picks the id; the add
        callback finds it in ZEL_OBJECT_ID. */
  zel_int_set(zi, ZEL_OBJECT_TYPE, 0);
  set_position(zi, 6.0, 0.0, 4.0);
  zel_double_set(zi, ZEL_OBJECT_ROTATION_X, 0);
  zel_double_set(zi, ZEL_OBJECT_ROTATION_Y, 1);
  zel_double_set(zi, ZEL_OBJECT_ROTATION_Z, 0);
  zel_double_set(zi, ZEL_OBJECT_ROTATION_ANGLE, 0);
  zel_string_set(zi, ZEL_OBJECT_MODEL, model);
  zel_string_set(zi, ZEL_OBJECT_DESCRIPTION, "built by builder");
  zel_string_set(zi, ZEL_OBJECT_ACTION, "create color red");
  zel_data_set(zi, ZEL_OBJECT_DATA, 4, "\x01\x02\x03\x04");
  int rc = request(zi, &out, "add:", 1, zel_object_add);
  if (rc != ZEL_RC_SUCCESS) {
    printf("\n");
    zel_destroy(zi);
    return 1;
  }
  int id = zel_int(zi, ZEL_OBJECT_ID);
  printf(", object %d at (6.0, 0.0, 4.0)\n", id);

  /* 2. Change: the same attributes describe the new state; ZEL_OBJECT_ID
        says which object. Move it two metres and turn it a quarter. */
  set_position(zi, 8.0, 0.0, 4.0);
  zel_double_set(zi, ZEL_OBJECT_ROTATION_ANGLE, 90);
  zel_string_set(zi, ZEL_OBJECT_DESCRIPTION, "moved by builder");
  rc = request(zi, &out, "change:", 2, zel_object_change);
  failures += rc != ZEL_RC_SUCCESS;
  printf(", object %d now at (8.0, 0.0, 4.0)\n", zel_int(zi, ZEL_OBJECT_ID));

  /* 3. Get: read the object back; the callback fills the ZEL_OBJECT_*
        attributes from the server's copy. Clear them first so the printout
        shows what came back, not what was sent. */
  zel_int_set(zi, ZEL_OBJECT_ID, id);
  set_position(zi, 0, 0, 0);
  zel_string_set(zi, ZEL_OBJECT_MODEL, NULL);
  zel_string_set(zi, ZEL_OBJECT_DESCRIPTION, NULL);
  rc = request(zi, &out, "get:", 3, send_get);
  failures += rc != ZEL_RC_SUCCESS;
  if (rc == ZEL_RC_SUCCESS)
    printf(", object %d '%s' at (%.1f, %.1f, %.1f) owned by user %d: %s",
           zel_int(zi, ZEL_OBJECT_ID), zel_string(zi, ZEL_OBJECT_MODEL),
           zel_double(zi, ZEL_OBJECT_X), zel_double(zi, ZEL_OBJECT_Y), zel_double(zi, ZEL_OBJECT_Z),
           zel_int(zi, ZEL_OBJECT_OWNER), zel_string(zi, ZEL_OBJECT_DESCRIPTION));
  printf("\n");

  /* 4. Delete, unless asked to keep it. */
  if (!keep) {
    zel_int_set(zi, ZEL_OBJECT_ID, id);
    rc = request(zi, &out, "delete:", 4, send_delete);
    failures += rc != ZEL_RC_SUCCESS;
    printf(", object %d\n", zel_int(zi, ZEL_OBJECT_ID));
  }

  zel_leave(zi);
  zel_destroy(zi);
  return failures ? 1 : 0;
}
