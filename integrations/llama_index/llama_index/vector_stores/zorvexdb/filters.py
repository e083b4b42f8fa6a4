"""LlamaIndex's MetadataFilters in the index's own filter language, so that the index applies
them inside the search instead of the store filtering its results afterwards."""
from __future__ import annotations

from typing import Any

from llama_index.core.vector_stores.types import (
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
)

_COMPARISONS = {
    FilterOperator.EQ: "$eq",
    FilterOperator.GT: "$gt",
    FilterOperator.GTE: "$gte",
    FilterOperator.LT: "$lt",
    FilterOperator.LTE: "$lte",
    FilterOperator.IN: "$in",
    FilterOperator.NIN: "$nin",
    # A list field holds any of the values: $in on a list field looks at its elements.
    FilterOperator.ANY: "$in",
    # $eq on a list field holds when the value is one of its elements.
    FilterOperator.CONTAINS: "$eq",
}
# The characters an ECMAScript pattern gives a meaning of their own.
_PATTERN_SPECIALS = set("\\^$.|?*+()[]{}/")


def to_zorvex_filter(filters: MetadataFilters) -> dict[str, Any]:
    """The filter document for `filters`; {} when there is nothing to filter on."""
    parts = [
        to_zorvex_filter(f) if isinstance(f, MetadataFilters) else _condition(f)
        for f in filters.filters
    ]
    parts = [part for part in parts if part]
    condition = filters.condition or FilterCondition.AND
    if condition == FilterCondition.NOT:
        return {"$nor": parts} if parts else {}
    if not parts:
        return {}
    if len(parts) == 1:
        return parts[0]
    return {"$or" if condition == FilterCondition.OR else "$and": parts}


def _condition(f: MetadataFilter) -> dict[str, Any]:
    op = f.operator
    if op in _COMPARISONS:
        return {f.key: {_COMPARISONS[op]: f.value}}
    if op == FilterOperator.NE:
        # LlamaIndex counts a node without the field as different; $ne would not.
        return {"$not": {f.key: {"$eq": f.value}}}
    if op == FilterOperator.ALL:
        return {"$and": [{f.key: {"$eq": v}} for v in _as_list(f.value)]}
    if op == FilterOperator.IS_EMPTY:
        # Missing or null, "" or []. ($in would not do for []: on a list field it looks at the
        # elements, and [] has none.)
        return {"$or": [{f.key: {"$exists": False}}, {f.key: {"$eq": ""}}, {f.key: {"$eq": []}}]}
    if op in (FilterOperator.TEXT_MATCH, FilterOperator.TEXT_MATCH_INSENSITIVE):
        if not isinstance(f.value, str):
            raise ValueError(f"{op.value} needs a string value")
        caseless = op == FilterOperator.TEXT_MATCH_INSENSITIVE
        return {f.key: {"$regex": _substring_pattern(f.value, caseless)}}
    raise ValueError(f"Unsupported filter operator: {op.value}")


def _as_list(value: Any) -> list[Any]:
    return list(value) if isinstance(value, list) else [value]


def _substring_pattern(text: str, caseless: bool) -> str:
    """A pattern that finds `text` anywhere in a string; the engine has no case-insensitive flag,
    so a caseless pattern spells each ASCII letter as a class of both cases."""
    pattern = []
    for c in text:
        if caseless and c.isascii() and c.isalpha():
            pattern.append(f"[{c.lower()}{c.upper()}]")
        elif c in _PATTERN_SPECIALS:
            pattern.append("\\" + c)
        else:
            pattern.append(c)
    return "".join(pattern)
