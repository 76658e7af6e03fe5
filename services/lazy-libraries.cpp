// The libraries opened on first use (see lazy-libraries.h): their sonames, the functions the
// runtime calls in each, the stubs and slots of those functions, and the resolver.
//
// Each listed function NAME gets, in assembly (x86-64, System V):
//   NAME               a hidden global function: jmp *kel_lazy_slot_NAME(%rip)
//   kel_lazy_slot_NAME its slot, first the address of kel_lazy_thunk_NAME
//   kel_lazy_thunk_NAME  lea kel_lazy_desc_NAME(%rip), %r11; jmp kel_lazy_trampoline
//   kel_lazy_desc_NAME { slot address, name text, library number }
// kel_lazy_trampoline saves every register that may carry arguments (the six integer ones, %rax
// with the vector count of a variadic call, %xmm0-%xmm7), calls kel_lazy_resolve with the
// descriptor, restores them and jumps to the address it returned. Arguments on the stack are never
// touched: the stack pointer is back where the caller left it when the real function is entered.
// The stubs are hidden, so a library loaded later never binds its own calls to them.
//
// A function the runtime starts to call must be added to its library's list below: the link
// fails on it until then, since the library itself is not linked.
#include "services/lazy-libraries.h"

#include "core/runtime.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>

// The GUI toolkit and what the runtime calls in the libraries it brings (GDK, GdkPixbuf, GObject,
// GLib), all found through the toolkit's handle.
#define KEL_LAZY_GTK(X)                                                                            \
    X(g_signal_stop_emission_by_name) X(gtk_get_current_event_state) X(gtk_adjustment_configure) X(gtk_adjustment_get_lower)      \
    X(gtk_adjustment_get_page_size) X(gtk_adjustment_get_value) X(gtk_adjustment_new)              \
    X(gtk_adjustment_set_page_increment) X(gtk_adjustment_set_page_size)                           \
    X(gtk_adjustment_set_value) X(gtk_button_get_image) X(gtk_button_set_always_show_image)        \
    X(gtk_button_set_image) X(gtk_calendar_get_date) X(gtk_container_get_children)                 \
    X(gtk_editable_get_selection_bounds) X(gtk_entry_set_placeholder_text) X(gtk_image_get_type)   \
    X(gtk_image_new) X(gtk_image_set_from_surface) X(gtk_notebook_append_page)                     \
    X(gtk_notebook_get_current_page) X(gtk_notebook_get_n_pages) X(gtk_notebook_get_nth_page)      \
    X(gtk_notebook_remove_page) X(gtk_scrollbar_new) X(gtk_scrolled_window_get_type)               \
    X(gtk_scrolled_window_set_overlay_scrolling) X(gtk_scrolled_window_set_policy)                 \
    X(gtk_text_buffer_get_selection_bounds) X(gtk_text_iter_get_offset)                            \
    X(gtk_text_view_set_tabs) X(gtk_text_view_set_wrap_mode) X(gtk_widget_get_ancestor)            \
    X(gtk_widget_get_pango_context) X(gtk_widget_get_preferred_height)                             \
    X(gtk_widget_get_preferred_width) X(gtk_widget_get_sensitive) X(gtk_widget_get_state_flags) X(gtk_widget_size_allocate) X(g_idle_add_full)                  \
    X(gdk_screen_set_font_options) X(gtk_widget_set_font_map)                                \
    X(g_unichar_to_utf8) X(g_utf8_get_char) X(g_utf8_find_next_char) X(gtk_im_context_filter_keypress)       \
    X(gtk_im_context_focus_in) X(gtk_im_context_focus_out) X(gtk_im_context_get_preedit_string)    \
    X(gtk_im_context_get_type) X(gtk_im_context_set_client_window)                                 \
    X(gtk_im_context_set_cursor_location) X(gtk_im_multicontext_new)                               \
    X(gdk_event_free) X(gdk_event_new) X(gdk_event_set_device) X(gdk_keymap_get_entries_for_keyval)\
    X(gdk_display_get_event) X(gdk_display_put_event)                                             \
    X(gdk_seat_get_keyboard) X(gdk_unicode_to_keyval) X(gdk_window_get_type) X(gtk_widget_event)   \
    X(gdk_event_set_source_device) X(gdk_window_get_user_data) X(gdk_window_is_viewable)           \
    X(gdk_window_peek_children) X(gtk_widget_is_ancestor)                                          \
    X(gtk_widget_translate_coordinates)                                                            \
    X(gtk_dialog_get_type) X(gtk_dialog_run) X(gtk_message_dialog_new) X(gtk_style_context_new)    \
    X(gtk_style_context_set_path) X(gtk_widget_path_append_type)                                   \
    X(gtk_widget_path_iter_add_class) X(gtk_widget_path_iter_set_object_name)                      \
    X(gtk_widget_path_new) X(gtk_widget_path_unref)                                                \
    X(gtk_adjustment_get_upper) X(gtk_bin_get_child) X(gtk_bin_get_type) X(gtk_box_get_type)       \
    X(gtk_box_new) X(gtk_box_pack_end) X(gtk_box_pack_start) X(gtk_button_get_type)                \
    X(gtk_button_new) X(gtk_button_set_label) X(gtk_button_set_use_underline)                      \
    X(gtk_calendar_get_type) X(gtk_calendar_new) X(gtk_calendar_select_day)                        \
    X(gtk_calendar_select_month) X(gtk_cell_renderer_text_new) X(gtk_check_button_new)             \
    X(gtk_clipboard_get) X(gtk_clipboard_set_can_store) X(gtk_clipboard_set_with_data)             \
    X(gtk_clipboard_store) X(gtk_clipboard_wait_for_contents) X(gtk_clipboard_wait_for_image)      \
    X(gtk_clipboard_wait_for_targets) X(gtk_clipboard_wait_for_text) X(gtk_combo_box_get_active)   \
    X(gtk_combo_box_get_has_entry) X(gtk_combo_box_get_type) X(gtk_combo_box_set_active)           \
    X(gtk_combo_box_text_append_text) X(gtk_combo_box_text_get_active_text)                        \
    X(gtk_combo_box_text_get_type) X(gtk_combo_box_text_new)                                       \
    X(gtk_combo_box_text_new_with_entry) X(gtk_combo_box_text_remove_all) X(gtk_container_add)     \
    X(gtk_container_child_get) X(gtk_container_get_type) X(gtk_container_remove)                   \
    X(gtk_css_provider_load_from_data) X(gtk_css_provider_new) X(gtk_disable_setlocale)            \
    X(gtk_editable_get_type) X(gtk_editable_select_region) X(gtk_entry_get_text)                   \
    X(gtk_entry_get_type) X(gtk_entry_new) X(gtk_entry_set_invisible_char) X(gtk_entry_set_text)   \
    X(gtk_scrolled_window_set_shadow_type)                                                         \
    X(gtk_entry_set_visibility) X(gtk_event_box_new) X(gtk_fixed_get_type) X(gtk_fixed_move)       \
    X(gtk_fixed_new) X(gtk_fixed_put) X(gtk_frame_get_type) X(gtk_frame_new)                       \
    X(gtk_frame_set_label) X(gtk_get_event_widget) X(gtk_grab_get_current) X(gtk_init_check) X(gtk_label_get_type)         \
    X(gtk_label_new) X(gtk_label_new_with_mnemonic) X(gtk_label_set_text) X(gtk_layout_get_type)   \
    X(gtk_layout_move) X(gtk_layout_new) X(gtk_layout_put) X(gtk_list_store_append)                \
    X(gtk_list_store_clear) X(gtk_list_store_get_type) X(gtk_list_store_new)                       \
    X(gtk_list_store_set) X(gtk_main_do_event) X(gtk_menu_attach_to_widget) X(gtk_menu_bar_new)    \
    X(gtk_menu_get_type) X(gtk_menu_item_get_type) X(gtk_menu_item_new)                            \
    X(gtk_menu_item_set_submenu) X(gtk_menu_new) X(gtk_menu_popup_at_pointer)                      \
    X(gtk_menu_shell_append) X(gtk_menu_shell_get_type) X(gtk_notebook_get_type)                   \
    X(gtk_notebook_new) X(gtk_notebook_set_current_page) X(gtk_orientable_get_type)                \
    X(gtk_overlay_add_overlay) X(gtk_overlay_get_type) X(gtk_overlay_new)                          \
    X(gtk_orientable_set_orientation) X(gtk_progress_bar_get_type) X(gtk_progress_bar_new)         \
    X(gtk_progress_bar_set_fraction) X(gtk_progress_bar_set_inverted)                              \
    X(gtk_radio_button_get_type) X(gtk_radio_button_new) X(gtk_radio_button_new_from_widget)       \
    X(gtk_range_get_adjustment) X(gtk_range_get_type) X(gtk_range_get_value)                       \
    X(gtk_range_set_inverted) X(gtk_range_set_range) X(gtk_range_set_value)                        \
    X(gtk_scale_get_type) X(gtk_scale_new_with_range) X(gtk_scale_set_draw_value)                  \
    X(gtk_scrolled_window_new) X(gtk_selection_data_free) X(gtk_selection_data_get_data)           \
    X(gtk_selection_data_get_length) X(gtk_selection_data_get_target) X(gtk_selection_data_set)    \
    X(gtk_selection_data_set_text) X(gtk_separator_menu_item_new) X(gtk_settings_get_default)      \
    X(gtk_style_context_add_provider) X(gtk_style_context_get_color)                               \
    X(gtk_style_context_get_property) X(gtk_style_context_remove_provider)                         \
    X(gtk_style_provider_get_type) X(gtk_target_list_add) X(gtk_target_list_add_text_targets)      \
    X(gtk_target_list_new) X(gtk_target_list_unref) X(gtk_target_table_free)                       \
    X(gtk_target_table_new_from_list) X(gtk_targets_include_image) X(gtk_targets_include_text)     \
    X(gtk_text_buffer_get_bounds) X(gtk_text_buffer_get_iter_at_offset)                            \
    X(gtk_text_buffer_get_start_iter) X(gtk_text_buffer_get_text)                                  \
    X(gtk_text_buffer_select_range) X(gtk_text_buffer_set_text) X(gtk_text_view_get_buffer)        \
    X(gtk_text_view_get_type) X(gtk_text_view_new) X(gtk_toggle_button_get_active)                 \
    X(gtk_toggle_button_get_inconsistent) X(gtk_toggle_button_get_type) X(gtk_toggle_button_new)   \
    X(gtk_toggle_button_set_active) X(gtk_toggle_button_set_inconsistent)                          \
    X(gtk_tree_model_get_path) X(gtk_tree_model_get_type) X(gtk_tree_path_free)                    \
    X(gtk_tree_path_get_indices) X(gtk_tree_path_new_from_indices)                                 \
    X(gtk_tree_selection_get_selected) X(gtk_tree_selection_select_path)                           \
    X(gtk_tree_selection_unselect_all) X(gtk_tree_view_get_bin_window)                             \
    X(gtk_tree_view_get_model) X(gtk_tree_view_get_path_at_pos) X(gtk_tree_view_get_selection)     \
    X(gtk_tree_view_get_type) X(gtk_tree_view_insert_column_with_attributes)                       \
    X(gtk_tree_view_new) X(gtk_tree_view_new_with_model) X(gtk_tree_view_set_headers_visible)      \
    X(gtk_widget_add_events) X(gtk_widget_create_pango_layout) X(gtk_widget_destroy)               \
    X(gtk_widget_get_allocated_height) X(gtk_widget_get_allocated_width)                           \
    X(gtk_widget_get_allocation) X(gtk_widget_get_mapped) X(gtk_widget_get_has_window) X(gtk_widget_get_parent)             \
    X(gtk_widget_get_realized) X(gtk_widget_get_style_context) X(gtk_widget_get_toplevel)          \
    X(gtk_widget_get_type) X(gtk_widget_get_visible) X(gtk_widget_get_window)                      \
    X(gtk_widget_grab_focus) X(gtk_widget_hide) X(gtk_widget_is_sensitive)                         \
    X(gtk_widget_queue_draw) X(gtk_widget_set_app_paintable) X(gtk_widget_set_can_focus)           \
    X(gtk_widget_set_halign) X(gtk_widget_set_has_window) X(gtk_widget_set_sensitive)              \
    X(gtk_widget_get_size_request) X(gtk_widget_set_size_request) X(gtk_widget_set_visible)        \
    X(gtk_widget_show)                                                                             \
    X(gtk_widget_show_all) X(gtk_window_deiconify) X(gtk_window_get_focus)                         \
    X(gtk_window_get_position) X(gtk_window_get_transient_for) X(gtk_window_get_type)              \
    X(gtk_window_iconify) X(gtk_window_is_active) X(gtk_window_list_toplevels)                     \
    X(gtk_window_maximize) X(gtk_window_move) X(gtk_window_new) X(gtk_window_present)              \
    X(gtk_window_resize) X(gtk_window_set_decorated) X(gtk_window_set_deletable)                   \
    X(gtk_window_set_focus) X(gtk_window_set_modal) X(gtk_window_set_resizable)                    \
    X(gtk_window_set_title)                                                                        \
    X(gtk_window_set_transient_for) X(gtk_window_set_type_hint) X(gtk_window_unmaximize)           \
    X(gdk_atom_intern_static_string) X(gdk_cairo_set_source_rgba) X(gdk_cursor_new_from_name)      \
    X(gdk_cursor_new_from_surface) X(gdk_device_get_position) X(gdk_display_get_default)           \
    X(gdk_display_get_default_seat) X(gdk_display_get_monitor)                                     \
    X(gdk_display_get_monitor_at_point) X(gdk_display_get_n_monitors)                              \
    X(gdk_display_get_primary_monitor) X(gdk_event_get_event_type) X(gdk_event_get_root_coords)    \
    X(gdk_event_handler_set) X(gdk_keymap_get_for_display) X(gdk_keymap_get_modifier_state)                                         \
    X(gdk_keymap_translate_keyboard_state) X(gdk_keyval_to_unicode) X(gdk_monitor_get_geometry)    \
    X(gdk_pixbuf_get_bits_per_sample) X(gdk_pixbuf_get_colorspace) X(gdk_pixbuf_get_height)        \
    X(gdk_pixbuf_get_n_channels) X(gdk_pixbuf_get_rowstride) X(gdk_pixbuf_get_width)               \
    X(gdk_pixbuf_read_pixels) X(gdk_screen_get_default) X(gdk_screen_get_resolution)               \
    X(gdk_seat_get_pointer) X(gdk_set_allowed_backends) X(gdk_window_get_origin)                   \
    X(gdk_window_get_state) X(gdk_window_process_updates) X(gdk_window_set_cursor)                 \
    X(gdk_window_set_functions) X(gdk_window_set_invalidate_handler)                               \
    X(g_filename_from_uri) X(g_filename_to_uri) X(g_free) X(g_idle_add) X(g_list_free)             \
    X(g_main_context_iteration) X(g_object_get) X(g_object_get_data) X(g_object_ref)               \
    X(g_object_ref_sink) X(g_object_set) X(g_object_set_data) X(g_object_set_data_full)            \
    X(g_signal_connect_data) X(g_signal_handlers_block_matched)                                    \
    X(g_signal_handlers_unblock_matched) X(g_source_remove) X(g_timeout_add)                       \
    X(g_type_check_instance_cast) X(g_type_check_instance_is_a) X(g_value_get_boxed)               \
    X(g_value_unset)

// What the requesters, fonts, camera and capture call in the toolkit's group, and in Pango's.
#define KEL_LAZY_GTK_DEVICES(X)                                                                    \
    X(g_slist_free) X(gtk_dialog_set_default_response) X(gtk_file_chooser_add_filter)              \
    X(gtk_file_chooser_dialog_new) X(gtk_file_chooser_get_filename)                                \
    X(gtk_file_chooser_get_filenames) X(gtk_file_chooser_get_type)                                 \
    X(gtk_file_chooser_select_filename) X(gtk_file_chooser_set_current_folder)                     \
    X(gtk_file_chooser_set_current_name) X(gtk_file_chooser_set_select_multiple)                   \
    X(gtk_file_filter_add_pattern) X(gtk_file_filter_new) X(gtk_file_filter_set_name)              \
    X(gtk_font_chooser_dialog_new) X(gtk_font_chooser_get_font_desc) X(gtk_font_chooser_get_type)  \
    X(gtk_font_chooser_set_filter_func) X(gtk_font_chooser_set_font_desc) X(gtk_container_forall)   \
    X(gtk_entry_set_alignment) X(gtk_label_set_ellipsize) X(gtk_label_set_justify)                 \
    X(gtk_label_set_line_wrap) X(gtk_label_set_line_wrap_mode) X(gtk_label_set_xalign)             \
    X(gtk_label_set_yalign) X(gtk_text_view_set_justification)                                    \
    X(gtk_widget_queue_resize) X(gtk_widget_set_font_options) X(gtk_widget_set_valign)             \
    X(gdk_get_default_root_window) X(gdk_pixbuf_get_from_window) X(gdk_window_get_height)          \
    X(gdk_window_get_width) X(gtk_widget_draw) X(gdk_window_create_similar_surface)              \
    X(gtk_container_check_resize)
// Each name in this list gets its stub from the text-section statement at the end of the file and
// its descriptor from KEL_LAZY_DATA_PANGOCAIRO, so it is looked up through library number 3, the
// same handle as the main PangoCairo list. A name must appear in exactly one list. If it appears
// twice, its stub, slot, thunk and descriptor labels are defined twice and the assembler rejects
// the file.
#define KEL_LAZY_PANGOCAIRO_DEVICES(X)                                                             \
    X(pango_font_description_get_family) X(pango_font_description_get_style)                       \
    X(pango_font_description_set_absolute_size)                                                    \
    X(pango_font_description_get_weight) X(pango_font_family_is_monospace)

// Cairo, Pango and PangoCairo, with GObject's unref, all found through PangoCairo's handle (its
// dependencies are searched too).
#define KEL_LAZY_PANGOCAIRO(X)                                                                     \
    X(pango_context_get_font_map) X(pango_context_get_font_description)                            \
    X(pango_context_get_metrics)                                                                   \
    X(pango_font_metrics_get_approximate_char_width) X(pango_font_metrics_unref)                   \
    X(pango_tab_array_new_with_positions)                                                          \
    X(cairo_append_path) X(cairo_arc) X(cairo_arc_negative) X(cairo_clip) X(cairo_clip_extents)    \
    X(cairo_close_path) X(cairo_copy_path) X(cairo_create) X(cairo_curve_to) X(cairo_destroy)      \
    X(cairo_fill) X(cairo_fill_preserve) X(cairo_font_options_create)                              \
    X(cairo_font_options_destroy) X(cairo_font_options_set_antialias)                              \
    X(cairo_font_options_set_hint_metrics) X(cairo_font_options_set_hint_style)                    \
    X(cairo_get_matrix) X(cairo_get_source) X(cairo_get_target) X(cairo_identity_matrix)           \
    X(cairo_image_surface_create) X(cairo_image_surface_create_for_data)                           \
    X(cairo_image_surface_get_data) X(cairo_image_surface_get_height)                              \
    X(cairo_image_surface_get_stride) X(cairo_image_surface_get_width) X(cairo_line_to)            \
    X(cairo_mask_surface) X(cairo_matrix_init) X(cairo_matrix_init_identity)                       \
    X(cairo_matrix_init_rotate) X(cairo_matrix_init_scale) X(cairo_matrix_init_translate)          \
    X(cairo_matrix_invert) X(cairo_matrix_multiply) X(cairo_move_to) X(cairo_new_path)             \
    X(cairo_new_sub_path) X(cairo_paint) X(cairo_path_destroy) X(cairo_path_extents)               \
    X(cairo_pattern_add_color_stop_rgba) X(cairo_pattern_create_for_surface)                       \
    X(cairo_pattern_create_linear) X(cairo_pattern_create_radial) X(cairo_pattern_destroy)         \
    X(cairo_pattern_reference) X(cairo_pattern_set_extend) X(cairo_pattern_set_filter)             \
    X(cairo_pattern_set_matrix) X(cairo_rectangle) X(cairo_restore) X(cairo_rotate)                \
    X(cairo_save) X(cairo_scale) X(cairo_set_antialias) X(cairo_set_dash)                          \
    X(cairo_set_font_options) X(cairo_set_line_cap) X(cairo_set_line_join)                         \
    X(cairo_set_line_width) X(cairo_set_matrix) X(cairo_set_miter_limit) X(cairo_set_source)       \
    X(cairo_set_source_rgba) X(cairo_set_source_surface) X(cairo_stroke_extents)                   \
    X(cairo_stroke_preserve) X(cairo_surface_create_for_rectangle) X(cairo_surface_destroy)        \
    X(cairo_surface_flush) X(cairo_surface_get_device_scale) X(cairo_surface_mark_dirty)           \
    X(cairo_surface_set_device_scale) X(cairo_transform) X(cairo_translate)                        \
    X(cairo_matrix_transform_point) X(cairo_set_operator) X(cairo_set_source_rgb)                  \
    X(cairo_surface_create_similar) X(cairo_surface_get_content) X(cairo_surface_get_type)         \
    X(cairo_user_to_device) X(cairo_user_to_device_distance) X(g_object_unref)                     \
    X(pango_attr_background_alpha_new) X(pango_attr_background_new) X(pango_attr_family_new)       \
    X(pango_attr_foreground_alpha_new) X(pango_attr_line_height_new_absolute)                      \
    X(pango_attr_foreground_new) X(pango_attr_list_change) X(pango_attr_list_copy)                 \
    X(pango_attr_list_equal) X(pango_attr_list_insert) X(pango_attr_list_new)                      \
    X(pango_attr_list_unref) X(pango_context_get_serial)                                           \
    X(pango_attr_size_new) X(pango_attr_strikethrough_new) X(pango_attr_style_new)                 \
    X(pango_attr_underline_new) X(pango_attr_weight_new) X(pango_cairo_context_set_font_options)   \
    X(pango_cairo_font_map_new) X(pango_cairo_font_map_set_resolution)                             \
    X(pango_cairo_show_layout) X(pango_context_set_round_glyph_positions)                          \
    X(pango_font_description_copy) X(pango_font_description_equal)                                 \
    X(pango_font_description_free) X(pango_font_description_from_string)                           \
    X(pango_font_description_get_size) X(pango_font_description_new)                               \
    X(pango_font_description_set_family) X(pango_font_description_set_family_static)               \
    X(pango_font_description_set_size) X(pango_font_description_set_style)                         \
    X(pango_font_description_set_weight) X(pango_font_map_create_context)                          \
    X(pango_layout_get_alignment) X(pango_layout_get_attributes) X(pango_layout_get_context)       \
    X(pango_layout_get_extents) X(pango_layout_get_font_description) X(pango_layout_get_line_count) \
    X(pango_layout_get_tabs) X(pango_layout_get_text) X(pango_layout_get_wrap)                     \
    X(pango_layout_get_line_readonly) X(pango_layout_get_pixel_size) X(pango_layout_get_width)     \
    X(pango_layout_index_to_line_x) X(pango_layout_index_to_pos)                                   \
    X(pango_layout_line_get_extents) X(pango_layout_new) X(pango_layout_set_alignment)             \
    X(pango_layout_set_attributes) X(pango_layout_set_font_description) X(pango_layout_set_tabs)   \
    X(pango_layout_set_text) X(pango_layout_set_width) X(pango_layout_set_wrap)                    \
    X(pango_layout_xy_to_index) X(pango_tab_array_free) X(pango_tab_array_get_positions_in_pixels) \
    X(pango_tab_array_get_size) X(pango_tab_array_get_tab) X(pango_tab_array_new)                  \
    X(pango_tab_array_set_tab) X(pango_cairo_font_get_scaled_font) X(pango_font_get_glyph_extents) \
    X(cairo_get_current_point) X(cairo_scaled_font_status) X(cairo_set_scaled_font) X(cairo_show_glyphs) \
    X(pango_glyph_string_free) X(pango_glyph_string_new) X(pango_glyph_string_set_size)            \
    X(pango_layout_get_baseline)

// The curl easy-interface calls. They are paired with KEL_LAZY_DATA_CURL below, so each descriptor
// carries library number 1, and the first call to any of them opens the curl soname. A function
// missing here fails at link time, not at run time.
#define KEL_LAZY_CURL(X)                                                                           \
    X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_perform) X(curl_easy_reset)                 \
    X(curl_easy_setopt) X(curl_global_init) X(curl_slist_append) X(curl_slist_free_all)

// The TIFF calls, resolved through library number 2. Like every list, the names are the exact
// exported symbol names: the descriptor's name string is the stringified macro argument, and that
// string is what dlsym is asked for.
#define KEL_LAZY_TIFF(X)                                                                           \
    X(TIFFClientOpenExt) X(TIFFClose) X(TIFFDefaultStripSize) X(TIFFGetField)                      \
    X(TIFFGetFieldDefaulted) X(TIFFIsTiled) X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree)         \
    X(TIFFOpenOptionsSetErrorHandlerExtR) X(TIFFOpenOptionsSetMaxSingleMemAlloc)                   \
    X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFRGBAImageOK) X(TIFFReadRGBAImageOriented)        \
    X(TIFFReadScanline) X(TIFFScanlineSize) X(TIFFSetField) X(TIFFWriteDirectory)                  \
    X(TIFFWriteScanline)

// Digests and secure random bytes.
#define KEL_LAZY_CRYPTO(X)                                                                         \
    X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_MD_CTX_free)              \
    X(EVP_MD_CTX_new) X(EVP_md5) X(EVP_sha1) X(EVP_sha256) X(EVP_sha384) X(EVP_sha512) X(RAND_bytes)

// The PNG, JPEG and GIF codecs.
#define KEL_LAZY_PNG(X)                                                                            \
    X(png_create_info_struct) X(png_create_read_struct) X(png_create_write_struct)                 \
    X(png_destroy_read_struct) X(png_destroy_write_struct) X(png_error) X(png_get_IHDR)            \
    X(png_get_io_ptr) X(png_get_rowbytes) X(png_longjmp) X(png_read_end) X(png_read_info)          \
    X(png_read_row) X(png_read_update_info) X(png_set_IHDR) X(png_set_add_alpha) X(png_set_bgr)    \
    X(png_set_expand) X(png_set_filler) X(png_set_gray_to_rgb) X(png_set_interlace_handling)       \
    X(png_set_longjmp_fn) X(png_set_read_fn) X(png_set_scale_16) X(png_set_user_limits)            \
    X(png_set_write_fn) X(png_write_end) X(png_write_info) X(png_write_row)
// The JPEG and GIF codecs each have their own library number (7 and 8), distinct from PNG's 6. So
// each codec's soname is opened only when one of its own functions is first called, and a missing
// GIF library does not affect PNG or JPEG calls.
#define KEL_LAZY_JPEG(X)                                                                           \
    X(jpeg_CreateCompress) X(jpeg_CreateDecompress) X(jpeg_destroy_compress)                       \
    X(jpeg_destroy_decompress) X(jpeg_finish_compress) X(jpeg_finish_decompress) X(jpeg_mem_src)   \
    X(jpeg_read_header) X(jpeg_read_scanlines) X(jpeg_set_defaults) X(jpeg_set_quality)            \
    X(jpeg_start_compress) X(jpeg_start_decompress) X(jpeg_std_error) X(jpeg_write_scanlines)
// The GIF decoder (DGif*) and encoder (EGif*) calls, with the colour-map helpers, all resolved
// through library number 8.
#define KEL_LAZY_GIF(X)                                                                            \
    X(DGifCloseFile) X(DGifGetCode) X(DGifGetCodeNext) X(DGifGetExtension) X(DGifGetExtensionNext) \
    X(DGifGetImageDesc) X(DGifGetLine) X(DGifGetRecordType) X(DGifOpen) X(EGifCloseFile)           \
    X(EGifOpen) X(EGifPutExtension) X(EGifPutImageDesc) X(EGifPutLine) X(EGifPutScreenDesc)        \
    X(EGifSetGifVersion) X(GifFreeMapObject) X(GifMakeMapObject)

// Line editing and its history, for the console on a terminal.
#define KEL_LAZY_EDIT(X)                                                                           \
    X(el_cursor) X(el_end) X(el_init) X(el_resize) X(el_wgets) X(el_wline) X(el_wreplacestr)       \
    X(el_wset) X(history_w) X(history_wend) X(history_winit)

// The library numbers, as the descriptors hold them.
#define KEL_LAZY_LIB_GTK 0
// These numbers, GTK's 0 included, are indexes into g_libraries below. Each must equal the
// position of its soname in that array: for example, curl is 1 and KEL_SONAME_CURL is the array's
// second entry. kel_lazy_resolve indexes the array with the number stored in a descriptor. A
// mismatch would look a symbol up in the wrong library's handle.
#define KEL_LAZY_LIB_CURL 1
#define KEL_LAZY_LIB_TIFF 2
#define KEL_LAZY_LIB_PANGOCAIRO 3
#define KEL_LAZY_LIB_EDIT 4
#define KEL_LAZY_LIB_CRYPTO 5
#define KEL_LAZY_LIB_PNG 6
#define KEL_LAZY_LIB_JPEG 7
#define KEL_LAZY_LIB_GIF 8

// Two-step stringizing: KEL_LAZY_STR expands its argument before KEL_LAZY_TEXT turns it into a
// string. So KEL_LAZY_STR(KEL_LAZY_LIB_GIF) becomes "8", while KEL_LAZY_TEXT(KEL_LAZY_LIB_GIF)
// would give the macro's name as text, which the assembler's .quad cannot take.
#define KEL_LAZY_TEXT(x) #x
#define KEL_LAZY_STR(x) KEL_LAZY_TEXT(x)

// The stub and thunk of one function, in the text section.
#define KEL_LAZY_CODE(name)                                                                        \
    ".globl " #name "\n.hidden " #name "\n.type " #name ",@function\n" #name ":\n"                 \
    "\tjmp *kel_lazy_slot_" #name "(%rip)\n.size " #name ",.-" #name "\n"                           \
    "kel_lazy_thunk_" #name ":\n\tlea kel_lazy_desc_" #name "(%rip),%r11\n"                         \
    "\tjmp kel_lazy_trampoline\n"
// The slot, descriptor and name of one function of library `lib`, in the data section.
#define KEL_LAZY_DATA(lib, name)                                                                   \
    ".balign 8\nkel_lazy_slot_" #name ":\n\t.quad kel_lazy_thunk_" #name "\n"                       \
    "kel_lazy_desc_" #name ":\n\t.quad kel_lazy_slot_" #name ", kel_lazy_name_" #name ", " lib "\n"  \
    "kel_lazy_name_" #name ":\n\t.asciz \"" #name "\"\n"
// Each list macro calls its X with one argument, so these wrappers fix the library number in
// advance. For example, KEL_LAZY_DATA_CURL(curl_easy_init) becomes KEL_LAZY_DATA("1",
// curl_easy_init), and that descriptor's third quad is 1. The *_DEVICES lists reuse the GTK and
// PANGOCAIRO wrappers rather than having numbers of their own.
#define KEL_LAZY_DATA_GTK(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_GTK), name)
#define KEL_LAZY_DATA_CURL(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_CURL), name)
#define KEL_LAZY_DATA_TIFF(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_TIFF), name)
#define KEL_LAZY_DATA_PANGOCAIRO(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_PANGOCAIRO), name)
#define KEL_LAZY_DATA_EDIT(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_EDIT), name)
#define KEL_LAZY_DATA_CRYPTO(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_CRYPTO), name)
#define KEL_LAZY_DATA_PNG(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_PNG), name)
#define KEL_LAZY_DATA_JPEG(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_JPEG), name)
#define KEL_LAZY_DATA_GIF(name) KEL_LAZY_DATA(KEL_LAZY_STR(KEL_LAZY_LIB_GIF), name)

namespace kel {

namespace {

// One entry per lazily opened library. state moves from Untried to either Open or Failed exactly
// once, in open_locked, and never changes again. So a library that failed to load is never
// retried, and its error is reported only that once.
struct Library {
    const char* soname;
    // Set by dlopen; it holds a usable value only when state is Open, and dlsym is called on it
    // only in that case.
    void* handle;
    enum State : unsigned char { Untried, Open, Failed } state;
};
// The order of this array is the contract with the KEL_LAZY_LIB_* numbers and with the LazyLibrary
// values used by lazy_library_open. A new library needs a new entry here, a new number equal to
// its index, and a new KEL_LAZY_DATA_* wrapper.
Library g_libraries[] = {
    {KEL_SONAME_GTK, nullptr, Library::Untried},
    {KEL_SONAME_CURL, nullptr, Library::Untried},
    {KEL_SONAME_TIFF, nullptr, Library::Untried},
    {KEL_SONAME_PANGOCAIRO, nullptr, Library::Untried},
    {KEL_SONAME_EDIT, nullptr, Library::Untried},
    {KEL_SONAME_CRYPTO, nullptr, Library::Untried},
    {KEL_SONAME_PNG, nullptr, Library::Untried},
    {KEL_SONAME_JPEG, nullptr, Library::Untried},
    {KEL_SONAME_GIF, nullptr, Library::Untried},
};
// Guards the state and handle of every entry in g_libraries. It is held across dlopen and dlsym,
// so two threads making the first call into the same library at the same moment load it only once;
// the second thread finds it already Open.
std::mutex g_lock;

// Formats one diagnostic line into a fixed stack buffer and writes it straight to descriptor 2
// with write(), without going through stdio buffering. A null reason, which dlerror can return, is
// printed as "unknown reason".
void report(const char* what, const char* name, const char* reason) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "*** Cannot %s %s: %s\n", what, name,
                          reason ? reason : "unknown reason");
    if (n > 0) {
        // snprintf returns the length the full line would have had, which may exceed what the
        // buffer holds. Clamping to sizeof line - 1 writes only the bytes actually stored: a
        // 600-character line is cut to its first 511 bytes and loses its newline. A failed or
        // short write is ignored.
        ssize_t written = write(STDERR_FILENO, line, std::min<size_t>(size_t(n), sizeof line - 1));
        (void)written;
    }
}

// lazy_library_open with the lock held.
bool open_locked(Library& lib) {
    // Only the first call for a library tries to load it. Later calls, from lazy_library_open or
    // from any stub of the same library, only read the recorded state.
    if (lib.state == Library::Untried) {
        // RTLD_GLOBAL as a linked library would be: modules the toolkit loads itself see its symbols
        lib.handle = dlopen(lib.soname, RTLD_NOW | RTLD_GLOBAL);
        // Recording Failed makes every later call return false at once, without calling dlopen
        // again and without a second report.
        lib.state = lib.handle ? Library::Open : Library::Failed;
        // dlerror is read immediately after the failed dlopen, so the message printed belongs to
        // that failure.
        if (!lib.handle) report("load", lib.soname, dlerror());
    }
    return lib.state == Library::Open;
}

} // namespace

// Opens the library on first use and reports whether it is available, sharing its state with the
// stubs. A library opened here is not opened again when one of its functions is first called, and
// a library that failed here makes those stubs fail too.
bool lazy_library_open(LazyLibrary which) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The enumerator's integer value is used directly as the g_libraries index, so it must match
    // the KEL_LAZY_LIB_* number of the same library.
    return open_locked(g_libraries[int(which)]);
}

} // namespace kel

// What the thunks hand the resolver.
struct KelLazySymbol {
    // KelLazySymbol mirrors the descriptor that KEL_LAZY_DATA lays down as three .quad values, in
    // this order: the slot's address, the name's address, and the library number. The thunk passes
    // the descriptor's address in %r11, and the trampoline moves it to %rdi. The 64-bit library
    // field matches the width of a .quad; changing the order or size of these fields breaks every
    // descriptor.
    void** slot;
    const char* name;
    uint64_t library;
};

// The first call through each stub ends up here, and so does any call that reaches the thunk
// before the slot update is seen. It returns the real function's address, which the trampoline
// then jumps to. extern "C" gives it the unmangled name the assembly calls, and gnu::used keeps it
// even though no C++ code calls it.
extern "C" [[gnu::used]] void* kel_lazy_resolve(const KelLazySymbol* s) {
    using kel::g_libraries;
    std::lock_guard<std::mutex> hold(kel::g_lock);
    // A library number beyond the table gets neither an index nor a dlopen; it falls through to
    // runtime_quit.
    if (s->library < std::size(g_libraries)) {
        kel::Library& lib = g_libraries[s->library];
        if (kel::open_locked(lib)) {
            // Clears any earlier error message, so that the dlerror call after a failed lookup
            // reports this dlsym and not some older failure.
            dlerror();
            if (void* f = dlsym(lib.handle, s->name)) {
                // The atomic store rewrites the slot, so the stub's next jmp *slot goes straight
                // to the real function and the trampoline and lock are skipped from then on. The
                // stub reads the slot without the lock, and the atomic store ensures it sees
                // either the thunk's address or the whole new address. A thread that still sees
                // the thunk simply resolves again and stores the same value.
                __atomic_store_n(s->slot, f, __ATOMIC_RELEASE);
                return f;
            }
            // The library loaded but lacks this symbol, for example one added to a list that an
            // older library does not export. The name is reported and the code falls through to
            // runtime_quit.
            kel::report("find", s->name, dlerror());
        }
    }
    // Each failure path ends here: a number out of range, a library that failed to load (reported
    // once, when it failed), or a symbol not found. The caller's arguments are still saved on the
    // trampoline's stack, and no function is entered.
    kel::runtime_quit(kel::RT_UNKNOWN, 0);
}

// The trampoline: 7 integer registers and 8 vector registers saved in 192 bytes, which keeps the
// stack 16-byte aligned for the call (it is 8 off at entry, and the push of %rbp mends that).
asm(R"(
.text
.type kel_lazy_trampoline,@function
kel_lazy_trampoline:
	push %rbp
	mov %rsp,%rbp
	sub $192,%rsp
	mov %rdi,0(%rsp)
	mov %rsi,8(%rsp)
	mov %rdx,16(%rsp)
	mov %rcx,24(%rsp)
	mov %r8,32(%rsp)
	mov %r9,40(%rsp)
	mov %rax,48(%rsp)
	movdqu %xmm0,64(%rsp)
	movdqu %xmm1,80(%rsp)
	movdqu %xmm2,96(%rsp)
	movdqu %xmm3,112(%rsp)
	movdqu %xmm4,128(%rsp)
	movdqu %xmm5,144(%rsp)
	movdqu %xmm6,160(%rsp)
	movdqu %xmm7,176(%rsp)
	mov %r11,%rdi
	call kel_lazy_resolve@PLT
	mov %rax,%r11
	mov 0(%rsp),%rdi
	mov 8(%rsp),%rsi
	mov 16(%rsp),%rdx
	mov 24(%rsp),%rcx
	mov 32(%rsp),%r8
	mov 40(%rsp),%r9
	mov 48(%rsp),%rax
	movdqu 64(%rsp),%xmm0
	movdqu 80(%rsp),%xmm1
	movdqu 96(%rsp),%xmm2
	movdqu 112(%rsp),%xmm3
	movdqu 128(%rsp),%xmm4
	movdqu 144(%rsp),%xmm5
	movdqu 160(%rsp),%xmm6
	movdqu 176(%rsp),%xmm7
	leave
	jmp *%r11
.size kel_lazy_trampoline,.-kel_lazy_trampoline
)");

// Emits the stub and thunk of every name in every list into the text section. Every list appears
// once here and once in the data statement below, with no name in two lists. A list added here
// without its data counterpart leaves kel_lazy_slot_* and kel_lazy_desc_* undefined, and the
// assembly fails.
asm(".text\n" KEL_LAZY_GTK(KEL_LAZY_CODE) KEL_LAZY_CURL(KEL_LAZY_CODE) KEL_LAZY_TIFF(KEL_LAZY_CODE)
        KEL_LAZY_PANGOCAIRO(KEL_LAZY_CODE) KEL_LAZY_GTK_DEVICES(KEL_LAZY_CODE)
            KEL_LAZY_PANGOCAIRO_DEVICES(KEL_LAZY_CODE) KEL_LAZY_EDIT(KEL_LAZY_CODE)
                KEL_LAZY_CRYPTO(KEL_LAZY_CODE) KEL_LAZY_PNG(KEL_LAZY_CODE) KEL_LAZY_JPEG(KEL_LAZY_CODE)
                    KEL_LAZY_GIF(KEL_LAZY_CODE));
// Slots and descriptors go in a writable section ("aw") because kel_lazy_resolve overwrites each
// slot at run time, and both hold addresses that are relocated at load time. The *_DEVICES lists
// are paired with the GTK and PANGOCAIRO wrappers, so they share those handles. The final ".text"
// makes .text the current section again for whatever follows in this file.
asm(".section .data.rel.local,\"aw\"\n" KEL_LAZY_GTK(KEL_LAZY_DATA_GTK) KEL_LAZY_CURL(KEL_LAZY_DATA_CURL)
        KEL_LAZY_TIFF(KEL_LAZY_DATA_TIFF) KEL_LAZY_PANGOCAIRO(KEL_LAZY_DATA_PANGOCAIRO)
            KEL_LAZY_GTK_DEVICES(KEL_LAZY_DATA_GTK) KEL_LAZY_PANGOCAIRO_DEVICES(KEL_LAZY_DATA_PANGOCAIRO)
                KEL_LAZY_EDIT(KEL_LAZY_DATA_EDIT) KEL_LAZY_CRYPTO(KEL_LAZY_DATA_CRYPTO)
                    KEL_LAZY_PNG(KEL_LAZY_DATA_PNG) KEL_LAZY_JPEG(KEL_LAZY_DATA_JPEG)
                        KEL_LAZY_GIF(KEL_LAZY_DATA_GIF) ".text\n");
