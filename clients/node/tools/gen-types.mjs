// Writes src/document.ts, the TypeScript types of the timeline document, from
// schema/timeline.schema.json. `node tools/gen-types.mjs --check` fails when the file is stale.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const schemaPath = join(here, "..", "..", "..", "schema", "timeline.schema.json");
const outPath = join(here, "..", "src", "document.ts");
const schema = JSON.parse(readFileSync(schemaPath, "utf8"));
const ANNOTATION = "x-unsupportedOtherwise";

const typeName = (def) => def[0].toUpperCase() + def.slice(1);
const refName = (ref) => typeName(ref.replace("#/$defs/", ""));

// Properties and required names of a node, gathered through allOf and if/then/else branches
// (branch members are optional: they apply only under their condition).
function gather(node, props, required, top) {
  if (!node || typeof node !== "object") return;
  for (const [k, v] of Object.entries(node.properties ?? {})) {
    if (v === true || v === false) continue;
    props.set(k, props.has(k) ? { ...v, ...props.get(k) } : v);
  }
  if (top) for (const r of node.required ?? []) required.add(r);
  for (const sub of node.allOf ?? []) gather(sub, props, required, top && !sub.if);
  for (const key of ["else", "then"]) if (node[key] && !node[key].$ref) gather(node[key], props, required, false);
}

function tsType(s, indent) {
  if (s === true || s === undefined) return "unknown";
  if (s[ANNOTATION]) return tsType({ ...s[ANNOTATION], description: s.description }, indent);
  if (s.$ref) return refName(s.$ref);
  // A member set that either stands alone or reads as another definition under a condition.
  const branchRef = s.then?.$ref ?? s.else?.$ref;
  if (branchRef) return `${refName(branchRef)} | ${objectType({ properties: s.properties }, indent)}`;
  if (s.enum) return s.enum.map((v) => JSON.stringify(v)).join(" | ");
  if (s.const !== undefined) return JSON.stringify(s.const);
  if (s.anyOf) return s.anyOf.map((x) => tsType(x, indent)).join(" | ");
  if (s.allOf && s.allOf.length === 1 && !s.properties) return tsType(s.allOf[0], indent);
  if (s.allOf && s.allOf[0].$ref) return refName(s.allOf[0].$ref);
  const types = Array.isArray(s.type) ? s.type : s.type ? [s.type] : [];
  if (types.length === 0 && (s.properties || s.then)) return objectType(s, indent);
  if (types.length === 0) return "unknown";
  return types
    .map((t) => {
      switch (t) {
        case "number":
        case "integer":
          return "number";
        case "string":
        case "boolean":
          return t;
        case "null":
          return "null";
        case "array":
          if (s.maxItems === 0) return "[]";
          return `Array<${tsType(s.items ?? true, indent)}>`;
        case "object":
          if (s.additionalProperties && typeof s.additionalProperties === "object" && !s.properties)
            return `{ [name: string]: ${tsType(s.additionalProperties, indent)} }`;
          return objectType(s, indent);
        default:
          return "unknown";
      }
    })
    .join(" | ");
}

function comment(s, indent) {
  const parts = [];
  if (s.description) parts.push(s.description);
  const d = s[ANNOTATION] ?? s;
  const range = [];
  if (d.minimum !== undefined) range.push(`minimum ${d.minimum}`);
  if (d.exclusiveMinimum !== undefined) range.push(`above ${d.exclusiveMinimum}`);
  if (d.maximum !== undefined) range.push(`maximum ${d.maximum}`);
  if (range.length) parts.push(range.join(", ") + ".");
  if (s.default !== undefined) parts.push(`Default ${JSON.stringify(s.default)}.`);
  if (!parts.length) return "";
  return `${indent}/** ${parts.join(" ").replace(/\*\//g, "*\\/")} */\n`;
}

function objectType(s, indent) {
  const props = new Map();
  const required = new Set();
  gather(s, props, required, true);
  if (props.size === 0) return "{ [member: string]: unknown }";
  const inner = indent + "  ";
  let out = "{\n";
  for (const [k, v] of props) {
    out += comment(v, inner);
    out += `${inner}${JSON.stringify(k)}${required.has(k) ? "" : "?"}: ${tsType(v, inner)};\n`;
  }
  out += `${inner}/** Other members are kept and ignored. */\n${inner}[member: string]: unknown;\n`;
  return out + indent + "}";
}

let text = "// Generated from schema/timeline.schema.json by tools/gen-types.mjs: do not edit.\n\n";
text += comment(schema, "") + `export type TimelineDocument = ${objectType(schema, "")};\n`;
for (const [name, def] of Object.entries(schema.$defs)) {
  text += "\n" + comment(def, "") + `export type ${typeName(name)} = ${tsType(def, "")};\n`;
}

if (process.argv.includes("--check")) {
  if (readFileSync(outPath, "utf8") !== text) {
    console.error("src/document.ts is stale: run node tools/gen-types.mjs");
    process.exit(1);
  }
} else {
  writeFileSync(outPath, text);
}
