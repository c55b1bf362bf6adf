// A rendered table as text: Markdown (the default), CSV or TSV.
export type TableFormat = "markdown" | "csv" | "tsv";

const clean = (cell: string) => cell.trim().replace(/\s+/g, " ");

function delimited(rows: string[][], sep: string): string {
  const quote = (cell: string) => (/["\n\r]/.test(cell) || cell.includes(sep) ? `"${cell.replace(/"/g, '""')}"` : cell);
  return rows.map((row) => row.map((c) => quote(clean(c))).join(sep)).join("\n");
}

export function tableText(rows: string[][], format: TableFormat): string {
  if (format === "csv") return delimited(rows, ",");
  if (format === "tsv") return delimited(rows, "\t");
  const line = (row: string[]) => `| ${row.map((c) => clean(c).replace(/\|/g, "\\|")).join(" | ")} |`;
  const [head, ...body] = rows;
  if (!head) return "";
  return [line(head), line(head.map(() => "---")), ...body.map(line)].join("\n");
}

// The cells of a drawn table, header row first.
export function tableRows(table: HTMLTableElement): string[][] {
  return Array.from(table.rows).map((r) => Array.from(r.cells).map((c) => c.textContent ?? ""));
}
