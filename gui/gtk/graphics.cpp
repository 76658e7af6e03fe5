// The drawing devices: what every drawing shares, and their renewal (toggle-GPU).
//
// Drawing is Cairo's, on the processor, in every case: there is no device to lose or to choose,
// and the one font map of the text layer is made at the first text (text_available), display or
// not. Renewing the devices therefore comes down to what the system relies on after it: no image
// keeps a render cache made before, and every window paints itself again.
#include "gui/gtk/graphics.h"

#include "core/stack.h"
#include "datatypes/datatype.h"
#include "datatypes/image-store.h"
#include "gui/gtk/view-table.h"

namespace kel {

void gui_create_devices() {
    platform_image_drop_all_caches();
    for (auto& [id, v] : g_views)
        if (v.window) gtk_widget_queue_draw(v.widget);
}

void routine_toggle_gpu(bool, const int32_t*) {
    gui_create_devices();
    stack_set_result(&g_none_cell);
}

} // namespace kel
