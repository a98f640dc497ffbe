#!/usr/bin/python3
"""Writes component_catalog.json, the screen-component catalog built into the gateway.

The HMI front-end's component schema is not part of this repository, so the
catalog is generated here from the component definitions of the design:
the 57 type names and their order, the screen facts, and the entries given
whole (coordinate, label, flex-row, flex-column, button, vyra-chat,
data-table). The other entries get the label, size and props an HMI editor
offers for that kind of component. Run it after changing a definition:

    src/ai/tools/data/make_component_catalog.py > src/ai/tools/data/component_catalog.json
"""
import json
import sys

SURFACE = {"key": "surface", "label": "Surface", "type": "select", "default": "auto",
           "options": ["auto", "card", "flat", "outline"]}
QUALITY = {"key": "qualityMark", "label": "Quality mark", "type": "select", "default": "standard",
           "options": ["standard", "dim"]}


def text(key, label, default=""):
    return {"key": key, "label": label, "type": "string", "default": default}


def number(key, label, default):
    return {"key": key, "label": label, "type": "number", "default": default}


def color(key, label, default):
    return {"key": key, "label": label, "type": "color", "default": default}


def select(key, label, default, options):
    return {"key": key, "label": label, "type": "select", "default": default, "options": options}


def dataset(key, label):
    return {"key": key, "label": label, "type": "dataset", "default": []}


def entry(label, width, height, props, **extra):
    out = {"label": label, "defaultWidth": width, "defaultHeight": height, "props": props}
    out.update(extra)
    return out


def flex(label, direction):
    return entry(label, 100, 100, [SURFACE, QUALITY], containerDefaults={"gap": 8, "padding": 8},
                 propDefaults={"direction": direction, "wrap": "nowrap", "justify": "flex-start",
                               "alignItems": "stretch", "alignContent": "stretch",
                               "style": {"classes": "", "overflow": "auto", "backgroundColor": "#E8E8E8"}})


BOOL = ["false", "true"]
ALIGN = ["left", "center", "right"]

TYPES = [
    ("coordinate", entry("Coordinate", 100, 100, [SURFACE, QUALITY], propDefaults={"style": {"backgroundColor": "#E8E8E8"}})),
    ("label", entry("Label", 200, 32, [text("text", "Text", "Label"), text("format", "Format"),
                                       number("longPressMs", "Long press (ms)", 1200), QUALITY],
                    propDefaults={"style": {"color": "#333333", "fontSize": "14px"}})),
    ("button", entry("Button", 120, 36, [
        text("text", "Text", "Button"),
        select("mode", "Mode", "", [{"value": "", "label": "Automatic (from release value)"},
                                    {"value": "oneshot", "label": "One shot"},
                                    {"value": "momentary", "label": "Momentary"},
                                    {"value": "toggle", "label": "Toggle"}]),
        text("writeTag", "Write tag"), text("pressValue", "Press value", "1"), text("releaseValue", "Release value"),
        text("navigateTo", "Navigate to"), text("icon", "Icon"),
        select("iconPosition", "Icon position", "left", ["left", "right"]),
        select("variant", "Variant", "primary", ["primary", "secondary", "danger", "ghost"]),
        select("requiresSignature", "Requires signature", "false", BOOL),
        select("disabled", "Disabled", "false", BOOL),
        text("tooltip", "Tooltip"), QUALITY],
        propDefaults={"confirm": {"enabled": False, "display": "popover", "title": "", "text": "Are you sure?",
                                  "confirmLabel": "OK", "cancelLabel": "Cancel", "style": "default"},
                      "style": {"backgroundColor": "#1F6FEB", "color": "#FFFFFF", "border": "none", "borderRadius": "4px"}},
        daylight={"omitStyle": ["backgroundColor", "color", "border"], "props": {}, "style": {}})),
    ("trend-chart", entry("Trend Chart", 480, 260, [text("title", "Title"), select("range", "Range", "1h", ["15m", "1h", "8h", "24h", "7d"]),
                                                    select("live", "Live", "true", BOOL), dataset("pens", "Pens"), QUALITY])),
    ("report-viewer", entry("Report Viewer", 600, 400, [text("report", "Report"), select("toolbar", "Toolbar", "true", BOOL)])),
    ("vyra-summary", entry("Vyra Summary", 360, 200, [text("topic", "Topic"), number("refreshSeconds", "Refresh (s)", 300)])),
    ("vyra-chat", entry("Vyra Chat", 380, 420, [])),
    ("svg", entry("SVG", 120, 120, [text("source", "Source"), color("fill", "Fill", "#888888"), color("stroke", "Stroke", "#333333")])),
    ("gauge", entry("Gauge", 180, 180, [number("min", "Minimum", 0), number("max", "Maximum", 100), text("units", "Units"),
                                        select("style", "Style", "arc", ["arc", "full", "linear"]), color("barColor", "Bar color", "#1F6FEB"), QUALITY])),
    ("status-indicator", entry("Status Indicator", 32, 32, [color("onColor", "On color", "#2DA44E"), color("offColor", "Off color", "#8C959F"),
                                                            select("shape", "Shape", "circle", ["circle", "square"]), QUALITY])),
    ("progress-bar", entry("Progress Bar", 200, 20, [number("min", "Minimum", 0), number("max", "Maximum", 100),
                                                     select("orientation", "Orientation", "horizontal", ["horizontal", "vertical"]),
                                                     color("barColor", "Bar color", "#1F6FEB"), QUALITY])),
    ("toggle", entry("Toggle", 60, 30, [text("writeTag", "Write tag"), select("requiresSignature", "Requires signature", "false", BOOL),
                                        color("onColor", "On color", "#2DA44E"), QUALITY])),
    ("slider", entry("Slider", 200, 36, [number("min", "Minimum", 0), number("max", "Maximum", 100), number("step", "Step", 1),
                                         text("writeTag", "Write tag"), QUALITY])),
    ("flex-row", flex("Flex Row", "row")),
    ("flex-column", flex("Flex Column", "column")),
    ("tab", entry("Tab Container", 400, 300, [select("tabPosition", "Tab position", "top", ["top", "bottom", "left", "right"]), SURFACE],
                  containerDefaults={}, propDefaults={"tabs": [{"label": "Tab 1"}, {"label": "Tab 2"}]})),
    ("breakpoint-container", entry("Breakpoint Container", 400, 300, [number("breakpoint", "Breakpoint (px)", 640)], containerDefaults={})),
    ("tank", entry("Tank", 120, 200, [number("min", "Minimum", 0), number("max", "Maximum", 100), color("liquidColor", "Liquid color", "#3B82F6"),
                                      text("units", "Units"), QUALITY])),
    ("motor", entry("Motor", 80, 80, [select("state", "State", "stopped", ["stopped", "running", "faulted"]), color("runningColor", "Running color", "#2DA44E"), QUALITY])),
    ("pump", entry("Pump", 80, 80, [select("state", "State", "stopped", ["stopped", "running", "faulted"]),
                                    select("orientation", "Orientation", "right", ["left", "right", "up", "down"]), QUALITY])),
    ("equipment", entry("Equipment", 120, 120, [text("symbol", "Symbol", "vessel"), color("fill", "Fill", "#B0B7C3"), QUALITY])),
    ("valve", entry("Valve", 60, 60, [select("state", "State", "closed", ["closed", "open", "transit", "faulted"]),
                                      select("orientation", "Orientation", "horizontal", ["horizontal", "vertical"]), QUALITY])),
    ("multiport-valve", entry("Multiport Valve", 80, 80, [number("ports", "Ports", 3), number("position", "Position", 1), QUALITY])),
    ("moving-analog-indicator", entry("Moving Analog Indicator", 40, 200, [number("min", "Minimum", 0), number("max", "Maximum", 100),
                                                                          number("setpoint", "Setpoint", 50), QUALITY])),
    ("loop-indicator", entry("Loop Indicator", 160, 120, [text("pvTag", "Process value tag"), text("spTag", "Setpoint tag"), text("outTag", "Output tag"), QUALITY])),
    ("alarm-banner", entry("Alarm Banner", 600, 40, [select("minPriority", "Minimum priority", "low", ["diagnostic", "low", "medium", "high", "critical"]),
                                                     select("showAcknowledged", "Show acknowledged", "false", BOOL)])),
    ("sequence-indicator", entry("Sequence Indicator", 300, 60, [dataset("steps", "Steps"), number("current", "Current step", 0)])),
    ("text-input", entry("Text Input", 200, 32, [text("placeholder", "Placeholder"), text("writeTag", "Write tag"),
                                                 select("requiresSignature", "Requires signature", "false", BOOL), QUALITY])),
    ("alarm-table", entry("Alarm Table", 600, 300, [select("mode", "Mode", "active", ["active", "journal"]),
                                                    select("minPriority", "Minimum priority", "diagnostic", ["diagnostic", "low", "medium", "high", "critical"]),
                                                    text("tagPathPrefix", "Tag path prefix")])),
    ("value-display", entry("Value Display", 140, 40, [text("format", "Format", "0.00"), text("units", "Units"), select("align", "Align", "right", ALIGN), QUALITY],
                            propDefaults={"style": {"fontSize": "16px"}})),
    ("multistate-label", entry("Multistate Label", 160, 32, [text("states", "States"), text("fallback", "Fallback", "Unknown"), QUALITY],
                               propDefaults={"states": []})),
    ("icon", entry("Icon", 32, 32, [text("name", "Icon", "circle"), color("color", "Color", "#333333")])),
    ("image", entry("Image", 200, 150, [text("source", "Source"), select("fit", "Fit", "contain", ["contain", "cover", "fill", "none"])])),
    ("pipe", entry("Pipe", 200, 12, [color("color", "Color", "#8C959F"), select("flow", "Flow", "none", ["none", "forward", "reverse"]), QUALITY])),
    ("pnid-pipe", entry("P&ID Pipe", 200, 12, [select("lineType", "Line type", "process", ["process", "instrument", "pneumatic", "electric"]),
                                               color("color", "Color", "#333333")], propDefaults={"points": []})),
    ("mimic-pipe", entry("Mimic Pipe", 200, 16, [color("color", "Color", "#3B82F6"), select("flow", "Flow", "none", ["none", "forward", "reverse"])],
                         propDefaults={"points": []})),
    ("embedded-view", entry("Embedded View", 300, 200, [text("screen", "Screen"), text("params", "Parameters")], propDefaults={"params": {}})),
    ("flex-repeater", entry("Flex Repeater", 400, 200, [text("screen", "Screen"), select("direction", "Direction", "row", ["row", "column"]),
                                                        dataset("instances", "Instances")], propDefaults={"instances": []})),
    ("dropdown", entry("Dropdown", 180, 32, [text("writeTag", "Write tag"), text("placeholder", "Placeholder", "Select..."), QUALITY],
                       propDefaults={"options": []})),
    ("choice-group", entry("Choice Group", 180, 100, [text("writeTag", "Write tag"), select("layout", "Layout", "vertical", ["vertical", "horizontal"])],
                           propDefaults={"options": []})),
    ("numeric-stepper", entry("Numeric Stepper", 140, 32, [number("step", "Step", 1), number("min", "Minimum", 0), number("max", "Maximum", 100),
                                                           text("writeTag", "Write tag"), QUALITY])),
    ("sparkline", entry("Sparkline", 160, 40, [select("range", "Range", "1h", ["15m", "1h", "8h", "24h"]), color("lineColor", "Line color", "#1F6FEB")])),
    ("data-table", entry("Data Table", 420, 220, [
        dataset("rows", "Rows"), text("title", "Title"), select("pageSize", "Page size", "25", ["10", "25", "50", "100"]),
        select("sortable", "Sortable", "true", BOOL), select("filterable", "Filterable", "false", BOOL),
        select("striped", "Striped", "true", BOOL), select("selection", "Selection", "none", ["none", "single", "multiple"]),
        text("selectionTag", "Selection tag"), text("emptyText", "Empty text", "No rows"),
        select("density", "Density", "normal", ["compact", "normal", "comfortable"]),
        color("headerColor", "Header color", "#F6F8FA"), QUALITY],
        propDefaults={"rows": [], "columns": [{"key": "name", "label": "Name"},
                                              {"key": "value", "label": "Value", "width": 120, "align": "right", "format": "0.00"}]})),
    ("multistate-button", entry("Multistate Button", 200, 36, [text("writeTag", "Write tag"), select("layout", "Layout", "horizontal", ["horizontal", "vertical"])],
                                propDefaults={"states": []})),
    ("date-range", entry("Date Range", 280, 32, [text("fromTag", "From tag"), text("toTag", "To tag"), select("preset", "Preset", "24h", ["1h", "8h", "24h", "7d", "30d"])])),
    ("bar-chart", entry("Bar Chart", 400, 240, [dataset("series", "Series"), select("orientation", "Orientation", "vertical", ["vertical", "horizontal"]),
                                                select("stacked", "Stacked", "false", BOOL)])),
    ("map", entry("Map", 480, 320, [number("zoom", "Zoom", 12), number("latitude", "Latitude", 0.0), number("longitude", "Longitude", 0.0)],
                  propDefaults={"markers": []})),
    ("tree", entry("Tree", 240, 320, [text("rootPath", "Root path", "[DEFAULT]"), text("selectionTag", "Selection tag")])),
    ("video-player", entry("Video Player", 480, 270, [text("camera", "Camera"), select("controls", "Controls", "true", BOOL), select("muted", "Muted", "true", BOOL)])),
    ("tag-table", entry("Tag Table", 480, 240, [text("folder", "Folder", "[DEFAULT]"), select("showQuality", "Show quality", "true", BOOL)],
                        propDefaults={"columns": [{"key": "name", "label": "Name"}, {"key": "value", "label": "Value"}]})),
    ("editable-grid", entry("Editable Grid", 480, 240, [text("namedQuery", "Named query"), select("allowAdd", "Allow add", "false", BOOL)],
                            propDefaults={"columns": []})),
    ("event-log", entry("Event Log", 480, 240, [select("source", "Source", "audit", ["audit", "alarms", "system"]), number("limit", "Rows", 100)])),
    ("tree-table", entry("Tree Table", 480, 300, [dataset("rows", "Rows"), text("idKey", "Id key", "id"), text("parentKey", "Parent key", "parentId")],
                         propDefaults={"columns": []})),
    ("heat-trace-line", entry("Heat Trace Line", 300, 20, [number("min", "Minimum", 0), number("max", "Maximum", 100), color("hotColor", "Hot color", "#D1242F")],
                              propDefaults={"points": []})),
    ("state-timeline", entry("State Timeline", 480, 120, [select("range", "Range", "8h", ["1h", "8h", "24h", "7d"])], propDefaults={"states": []})),
    ("schedule-editor", entry("Schedule Editor", 520, 320, [text("schedule", "Schedule"), select("weekStart", "Week starts", "monday", ["monday", "sunday"])])),
    ("document-viewer", entry("Document Viewer", 480, 360, [text("source", "Source"), select("toolbar", "Toolbar", "true", BOOL)])),
]

# The six types that have a daylight variant.
for name in ("label", "value-display", "gauge", "tank", "alarm-banner"):
    for key, value in TYPES:
        if key == name:
            value["daylight"] = {"omitStyle": ["backgroundColor"], "props": {}, "style": {"color": "#1F2328"}}

catalog = {
    "generatedFrom": "src/ai/tools/data/make_component_catalog.py",
    "screen": {
        "rootType": "coordinate",
        "defaultRootWidth": 1280,
        "defaultRootHeight": 800,
        "componentFields": ["id", "type", "x", "y", "width", "height", "props", "bindings", "rotation", "children", "gap",
                            "padding", "alignItems", "justifyContent", "activeTab", "events", "messageHandlers", "style"],
    },
    "types": {key: value for key, value in TYPES},
}
assert len(catalog["types"]) == 57, len(catalog["types"])
json.dump(catalog, sys.stdout, indent=1, ensure_ascii=False)
sys.stdout.write("\n")
