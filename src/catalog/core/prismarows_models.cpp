// The Prisma-shaped models of the store tables: one text per model, in the
// order of the legacy data layer's model list. Each text is the model name,
// ": ", the table, then one word per column in the schema's column order:
// field name, ":", column, ":", kind (s text, i integer, b big integer,
// d decimal, f real, j JSON, o boolean, t date-time).
#include "catalog/core/prismarows.h"

namespace catalog {

const std::array<std::string_view, kPrismaModelCount> prismaModelLines = {
    "ArrivalDraft: arrival_drafts id:id:s branchId:branch_id:s data:data:j updatedAt:updated_at:t",
    "AuditLog: audit_logs id:id:s branchId:branch_id:s userId:user_id:s action:action:s"
    " entityType:entity_type:s entityId:entity_id:s details:details:j ip:ip:s"
    " createdAt:created_at:t",
    "Branch: branches id:id:s name:name:s region:region:s city:city:s address:address:s lat:lat:f"
    " lng:lng:f geoAccuracy:geo_accuracy:i phone:phone:s bin:bin:s prefix:prefix:s"
    " createdAt:created_at:t updatedAt:updated_at:t",
    "CashBook: cash_book id:id:s branchId:branch_id:s shiftId:shift_id:s userId:user_id:s"
    " type:type:s direction:direction:s amount:amount:d comment:comment:s recipient:recipient:s"
    " toOfd:to_ofd:o referenceId:reference_id:s createdAt:created_at:t",
    "CashHandover: cash_handovers id:id:s branchId:branch_id:s shiftId:shift_id:s"
    " fromSessionId:from_session_id:s fromUserId:from_user_id:s fromUserName:from_user_name:s"
    " fromDeviceName:from_device_name:s toSessionId:to_session_id:s toDeviceName:to_device_name:s"
    " toUserId:to_user_id:s toUserName:to_user_name:s amount:amount:d status:status:s note:note:s"
    " createdAt:created_at:t resolvedAt:resolved_at:t",
    "CashRegisterReport: cash_register_reports id:id:s branchId:branch_id:s shiftId:shift_id:s"
    " posSessionId:pos_session_id:s deviceId:device_id:s deviceName:device_name:s"
    " userId:user_id:s userName:user_name:s openingCash:opening_cash:d cashSales:cash_sales:d"
    " cashRefunds:cash_refunds:d moneyIn:money_in:d moneyOut:money_out:d"
    " expectedCash:expected_cash:d actualCash:actual_cash:d diff:diff:d note:note:s"
    " createdAt:created_at:t",
    "Cashbox: cashboxes id:id:s branchId:branch_id:s name:name:s uniqueNumber:unique_number:s"
    " webkassaUrl:webkassa_url:s login:login:s password:password:s apiKey:api_key:s"
    " ofdProvider:ofd_provider:s orgName:org_name:s orgBin:org_bin:s isActive:is_active:o"
    " isDefault:is_default:o createdAt:created_at:t updatedAt:updated_at:t",
    "Category: categories id:id:s branchId:branch_id:s parentId:parent_id:s name:name:s"
    " createdAt:created_at:t",
    "ChannelOrder: channel_orders id:id:s branchId:branch_id:s channel:channel:s"
    " externalOrderId:external_order_id:s varadId:varad_id:s varadState:varad_state:s"
    " varadStatus:varad_status:s localStatus:local_status:s payload:payload:j"
    " reservations:reservations:j totalPrice:total_price:d declineReason:decline_reason:s"
    " reservedAt:reserved_at:t acceptedAt:accepted_at:t waybillPrintedAt:waybill_printed_at:t"
    " groupAssembly:group_assembly:o assemblerId:assembler_id:s"
    " assemblyClaimedAt:assembly_claimed_at:t assembledAt:assembled_at:t"
    " waybillReprints:waybill_reprints:i saleId:sale_id:s createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "Client: clients id:id:s branchId:branch_id:s phone:phone:s name:name:s"
    " totalSpent:total_spent:d discountPercent:discount_percent:d isWholesale:is_wholesale:o"
    " clientType:client_type:s zenkStoreName:zenk_store_name:s zenkLink:zenk_link:s"
    " isPartner:is_partner:o bin:bin:s address:address:s zenkCode:zenk_code:s"
    " zenkLinkId:zenk_link_id:s zenkRegion:zenk_region:s groupId:group_id:s"
    " groupKeepUntil:group_keep_until:t isActive:is_active:o createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "ClientGroup: client_groups id:id:s branchId:branch_id:s name:name:s sortOrder:sort_order:i"
    " isDefault:is_default:o idleDays:idle_days:i minMonth:min_month:d enterMonth:enter_month:d"
    " waGroupJid:wa_group_jid:s waGroupName:wa_group_name:s createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "DailyReport: daily_reports id:id:s branchId:branch_id:s userId:user_id:s"
    " reportDate:report_date:s openingBalance:opening_balance:d openingCoins:opening_coins:d"
    " incassation:incassation:d cashCounted:cash_counted:d coinsCounted:coins_counted:d"
    " cashSales:cash_sales:d cashRefunds:cash_refunds:d totalSales:total_sales:d"
    " nonCashSales:non_cash_sales:d expectedCash:expected_cash:d actualCash:actual_cash:d"
    " cashDiff:cash_diff:d nextOpening:next_opening:d mode:mode:s note:note:s data:data:j"
    " createdAt:created_at:t",
    "Distributor: distributors id:id:s branchId:branch_id:s name:name:s kind:kind:s"
    " country:country:s bin:bin:s phone:phone:s contact:contact:s apiKeyHash:api_key_hash:s"
    " apiKeyPrefix:api_key_prefix:s qrToken:qr_token:s platformId:platform_id:s"
    " isActive:is_active:o createdAt:created_at:t updatedAt:updated_at:t",
    "DistributorApiKey: distributor_api_keys id:id:s distributorId:distributor_id:s name:name:s"
    " keyHash:key_hash:s keyPrefix:key_prefix:s scopes:scopes:j rateDaily:rate_daily:i"
    " rateMonthly:rate_monthly:i rateYearly:rate_yearly:i expiresAt:expires_at:t"
    " isActive:is_active:o lastUsedAt:last_used_at:t createdAt:created_at:t",
    "DistributorApiUsage: distributor_api_usage id:id:s keyId:key_id:s bucket:bucket:s"
    " bucketKey:bucket_key:s count:count:i",
    "DistributorProduct: distributor_products id:id:s distributorId:distributor_id:s"
    " productId:product_id:s externalCode:external_code:s name:name:s barcode:barcode:s"
    " defaultPriceIn:default_price_in:d isActive:is_active:o createdAt:created_at:t",
    "DistributorRep: distributor_reps id:id:s distributorId:distributor_id:s name:name:s"
    " phone:phone:s pinHash:pin_hash:s isActive:is_active:o lastLoginAt:last_login_at:t"
    " createdAt:created_at:t",
    "Encashment: encashments id:id:s branchId:branch_id:s shiftId:shift_id:s"
    " cashierId:cashier_id:s receiverId:receiver_id:s amountTaken:amount_taken:d"
    " amountLeft:amount_left:d createdAt:created_at:t",
    "ErrorLog: error_logs id:id:s branchId:branch_id:s fingerprint:fingerprint:s source:source:s"
    " code:code:s message:message:s stack:stack:s route:route:s method:method:s status:status:i"
    " context:context:j appVersion:app_version:s count:count:i firstAt:first_at:t"
    " lastAt:last_at:t sentAt:sent_at:t",
    "ExpenseConfig: expenses_config id:id:s branchId:branch_id:s name:name:s amount:amount:d"
    " period:period:s isActive:is_active:o",
    "IdempotencyKey: idempotency_keys id:id:s branchId:branch_id:s userId:user_id:s route:route:s"
    " key:key:s requestHash:request_hash:s status:status:i response:response:j"
    " createdAt:created_at:t",
    "Inventory: inventories id:id:s branchId:branch_id:s userId:user_id:s type:type:s name:name:s"
    " status:status:s blindCount:blind_count:o uncountedMode:uncounted_mode:s cycleId:cycle_id:s"
    " createdAt:created_at:t confirmedAt:confirmed_at:t",
    "InventoryAdjustment: inventory_adjustments id:id:s inventoryId:inventory_id:s"
    " productId:product_id:s qtyBefore:qty_before:i qtyAfter:qty_after:i batchOps:batch_ops:j"
    " revertedAt:reverted_at:t revertedBy:reverted_by:s createdAt:created_at:t",
    "InventoryCycle: inventory_cycles id:id:s branchId:branch_id:s userId:user_id:s name:name:s"
    " status:status:s createdAt:created_at:t closedAt:closed_at:t",
    "InventoryDevice: inventory_devices id:id:s inventoryId:inventory_id:s userId:user_id:s"
    " role:role:s deviceName:device_name:s zone:zone:s blind:blind:o"
    " mobileSessionId:mobile_session_id:s clientKey:client_key:s createdAt:created_at:t"
    " lastSeenAt:last_seen_at:t revokedAt:revoked_at:t",
    "InventoryItem: inventory_items id:id:s inventoryId:inventory_id:s productId:product_id:s"
    " qtySystem:qty_system:i qtyFact:qty_fact:i counted:counted:o scanned:scanned:o"
    " countStartedAt:count_started_at:t qtySold:qty_sold:i qtyReceived:qty_received:i diff:diff:i",
    "InventoryPassLine: inventory_pass_lines id:id:s inventoryId:inventory_id:s"
    " groupId:group_id:s productId:product_id:s deviceId:device_id:s userId:user_id:s qty:qty:i"
    " createdAt:created_at:t updatedAt:updated_at:t",
    "InventoryScan: inventory_scans id:id:s inventoryId:inventory_id:s itemId:item_id:s"
    " productId:product_id:s deviceId:device_id:s userId:user_id:s delta:delta:i mode:mode:s"
    " qtyAfter:qty_after:i scannedAt:scanned_at:t",
    "VaradCabinetSession: varad_cabinet_sessions id:id:s branchId:branch_id:s kind:kind:s"
    " status:status:s loginMethod:login_method:s email:email:s phone:phone:s"
    " passwordEnc:password_enc:s sessionEnc:session_enc:s merchantUid:merchant_uid:s"
    " lastLoginAt:last_login_at:t lastError:last_error:s createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "VaradCatalogItem: varad_catalog_items id:id:s branchId:branch_id:s sku:sku:s name:name:s"
    " brand:brand:s price:price:d stockCount:stock_count:i active:active:o"
    " importedAt:imported_at:t",
    "VaradProductLink: varad_product_links id:id:s branchId:branch_id:s productId:product_id:s"
    " modelId:model_id:s enabled:enabled:o mode:mode:s attachedAt:attached_at:t"
    " description:description:s varadSku:varad_sku:s varadFamily:varad_family:s"
    " varadCategory:varad_category:s varadPrice:varad_price:d preorderDays:preorder_days:i"
    " preorderLimit:preorder_limit:i attributes:attributes:j botEnabled:bot_enabled:o"
    " botTurbo:bot_turbo:o strategy:strategy:s minPrice:min_price:d maxPrice:max_price:d"
    " minRoi:min_roi:d maxRoi:max_roi:d stepPrice:step_price:i autoRaise:auto_raise:o"
    " botLastRunAt:bot_last_run_at:t botLastReason:bot_last_reason:s minStock:min_stock:i"
    " syncState:sync_state:s varadImportId:varad_import_id:s lastError:last_error:s"
    " lastWarning:last_warning:s syncedAt:synced_at:t createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "VaradSkuAlias: varad_sku_aliases id:id:s branchId:branch_id:s sku:sku:s"
    " productId:product_id:s createdAt:created_at:t",
    "LoyaltyTier: loyalty_tiers id:id:s branchId:branch_id:s amountFrom:amount_from:d"
    " discountPercent:discount_percent:d",
    "MobileSession: mobile_sessions id:id:s branchId:branch_id:s userId:user_id:s device:device:s"
    " createdAt:created_at:t lastSeenAt:last_seen_at:t revokedAt:revoked_at:t"
    " revokedBy:revoked_by:s",
    "NktCodeHistory: nkt_code_history id:id:s productId:product_id:s codeType:code_type:s"
    " value:value:s status:status:s source:source:s createdAt:created_at:t",
    "NktDictItem: nkt_dict_items id:id:s dict:dict:s code:code:s name:name:s nameKk:name_kk:s"
    " parentCode:parent_code:s level:level:i hasChild:has_child:o retiredAt:retired_at:t"
    " updatedAt:updated_at:t",
    "OktruTnved: nkt_oktru_tnved id:id:s branchId:branch_id:s oktruCode:oktru_code:s"
    " tnved:tnved:s source:source:s hits:hits:i updatedAt:updated_at:t",
    "OwnerTask: owner_tasks id:id:s branchId:branch_id:s kind:kind:s text:text:s"
    " createdBy:created_by:s doneAt:done_at:t doneBy:done_by:s printedAt:printed_at:t"
    " seenAt:seen_at:t archivedAt:archived_at:t createdAt:created_at:t updatedAt:updated_at:t",
    "OwnerTaskMark: owner_task_marks id:id:s taskId:task_id:s day:day:s shiftId:shift_id:s"
    " userName:user_name:s createdAt:created_at:t",
    "PasswordResetRequest: password_reset_requests id:id:s userId:user_id:s branchId:branch_id:s"
    " isHandled:is_handled:o handledAt:handled_at:t createdAt:created_at:t",
    "Payroll: payroll id:id:s branchId:branch_id:s userId:user_id:s periodStart:period_start:t"
    " periodEnd:period_end:t salaryFixed:salary_fixed:d"
    " salaryPercentAmount:salary_percent_amount:d deductions:deductions:d total:total:d"
    " isPaid:is_paid:o paidAt:paid_at:t advance:advance:d details:details:j note:note:s"
    " paidVia:paid_via:s createdByUserId:created_by_user_id:s createdAt:created_at:t",
    "PosSession: pos_sessions id:id:s shiftId:shift_id:s userId:user_id:s label:label:s"
    " status:status:s cashboxId:cashbox_id:s deviceId:device_id:s deviceName:device_name:s"
    " sellerId:seller_id:s isPhone:is_phone:o openingCash:opening_cash:d createdAt:created_at:t",
    "PostSender: post_senders id:id:s branchId:branch_id:s name:name:s phone:phone:s city:city:s"
    " address:address:s postIndex:post_index:s iin:iin:s isDefault:is_default:o"
    " isActive:is_active:o createdAt:created_at:t updatedAt:updated_at:t",
    "PostShipment: post_shipments id:id:s branchId:branch_id:s seq:seq:i name:name:s"
    " phone:phone:s address:address:j sender:sender:j senderId:sender_id:s clientId:client_id:s"
    " sourceId:source_id:s status:status:s track:track:s postRequestId:post_request_id:s"
    " trackSentAt:track_sent_at:t comment:comment:s createdBy:created_by:s handedAt:handed_at:t"
    " sentAt:sent_at:t createdAt:created_at:t updatedAt:updated_at:t",
    "PostShipmentSale: post_shipment_sales id:id:s branchId:branch_id:s shipmentId:shipment_id:s"
    " saleId:sale_id:s createdBy:created_by:s createdAt:created_at:t",
    "Product: products id:id:s branchId:branch_id:s categoryId:category_id:s barcode:barcode:s"
    " gtin:gtin:s gtinSource:gtin_source:s ntin:ntin:s ntinAssignedAt:ntin_assigned_at:t"
    " xtin:xtin:s xtinAssignedAt:xtin_assigned_at:t xtinExpiresAt:xtin_expires_at:t"
    " nktRequestId:nkt_request_id:s nktStatus:nkt_status:s nktComment:nkt_comment:s"
    " nktFields:nkt_fields:j productTypeKey:product_type_key:s"
    " nktCategoryCode:nkt_category_code:s nktCategoryName:nkt_category_name:s"
    " nktCategoryPath:nkt_category_path:j codeConflict:code_conflict:s"
    " codeCheckedAt:code_checked_at:t markingRequired:marking_required:o"
    " needsNktReg:needs_nkt_reg:o name:name:s brand:brand:s season:season:s"
    " catalogKey:catalog_key:s audience:audience:s size:size:s color:color:s colorHex:color_hex:s"
    " shortCode:short_code:s shopHidden:shop_hidden:o instagramUrl:instagram_url:s"
    " varadUrl:varad_url:s priceIn:price_in:d priceOut:price_out:d"
    " priceWholesale:price_wholesale:d marginPercent:margin_percent:d"
    " discountPercent:discount_percent:d qty:qty:i qtyMin:qty_min:i photoUrl:photo_url:s"
    " photoPath:photo_path:s supplierId:supplier_id:s attributes:attributes:j modelId:model_id:s"
    " isKit:is_kit:o trackExpiry:track_expiry:o qtyUnverified:qty_unverified:o"
    " isWeighted:is_weighted:o kitPriceMode:kit_price_mode:s isActive:is_active:o"
    " createdAt:created_at:t updatedAt:updated_at:t",
    "ProductAttribute: product_attributes id:id:s branchId:branch_id:s code:code:s label:label:s"
    " type:type:s options:options:j dictionaryKey:dictionary_key:s showOnCreate:show_on_create:o"
    " required:required:o sortOrder:sort_order:i isActive:is_active:o createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "ProductBarcode: product_barcodes id:id:s productId:product_id:s barcode:barcode:s"
    " type:type:s isPrimary:is_primary:o",
    "ProductBatch: product_batches id:id:s branchId:branch_id:s productId:product_id:s"
    " supplyId:supply_id:s arrivalId:arrival_id:s qtyReceived:qty_received:i"
    " qtyRemaining:qty_remaining:i priceIn:price_in:d receivedAt:received_at:t"
    " expiresAt:expires_at:t",
    "ProductChange: product_changes id:id:s branchId:branch_id:s productId:product_id:s"
    " userId:user_id:s field:field:s oldValue:old_value:s newValue:new_value:s"
    " createdAt:created_at:t",
    "ProductKitItem: product_kit_items id:id:s kitId:kit_id:s productId:product_id:s qty:qty:i",
    "ProductModel: product_models id:id:s branchId:branch_id:s name:name:s barcode:barcode:s"
    " categoryId:category_id:s brand:brand:s season:season:s catalogKey:catalog_key:s"
    " audience:audience:s photoUrl:photo_url:s photoPath:photo_path:s supplierId:supplier_id:s"
    " productTypeKey:product_type_key:s markingRequired:marking_required:o gtin:gtin:s"
    " gtinSource:gtin_source:s ntin:ntin:s ntinAssignedAt:ntin_assigned_at:t xtin:xtin:s"
    " xtinAssignedAt:xtin_assigned_at:t xtinExpiresAt:xtin_expires_at:t"
    " nktRequestId:nkt_request_id:s nktStatus:nkt_status:s nktComment:nkt_comment:s"
    " nktFields:nkt_fields:j nktCategoryCode:nkt_category_code:s"
    " nktCategoryName:nkt_category_name:s nktCategoryPath:nkt_category_path:j"
    " codeConflict:code_conflict:s codeCheckedAt:code_checked_at:t axes:axes:j"
    " shortCode:short_code:s isActive:is_active:o createdAt:created_at:t updatedAt:updated_at:t",
    "ProductPhoto: product_photos id:id:s productId:product_id:s url:url:s sort:sort:i"
    " createdAt:created_at:t",
    "ProductPriceHistory: product_price_history id:id:s productId:product_id:s priceIn:price_in:d"
    " priceOut:price_out:d changedByUserId:changed_by_user_id:s changedAt:changed_at:t"
    " comment:comment:s",
    "ProductType: product_types id:id:s branchId:branch_id:s key:key:s name:name:s"
    " groupName:group_name:s oktruCode:oktru_code:s oktruName:oktru_name:s"
    " oktruBranch:oktru_branch:s keywords:keywords:j sortOrder:sort_order:i isActive:is_active:o"
    " createdAt:created_at:t updatedAt:updated_at:t",
    "ReceiptSequence: receipt_sequences id:id:s branchId:branch_id:s date:date:s"
    " lastSeq:last_seq:i",
    "RefreshToken: refresh_tokens id:id:s userId:user_id:s token:token:s expiresAt:expires_at:t"
    " createdAt:created_at:t",
    "RemoteCommandLog: remote_command_log id:id:s commandId:command_id:s branchId:branch_id:s"
    " type:type:s status:status:s resultCode:result_code:i result:result:j error:error:s"
    " createdAt:created_at:t",
    "Return: returns id:id:s saleId:sale_id:s branchId:branch_id:s userId:user_id:s"
    " isOver14Days:is_over_14_days:o reason:reason:s comment:comment:s totalReturn:total_return:d"
    " isFiscalized:is_fiscalized:o webkassaCheckNo:webkassa_check_no:s"
    " webkassaTicketUrl:webkassa_ticket_url:s ofdTicketId:ofd_ticket_id:s createdAt:created_at:t",
    "ReturnItem: return_items id:id:s returnId:return_id:s saleItemId:sale_item_id:s"
    " productId:product_id:s qty:qty:i price:price:d total:total:d",
    "ReturnPayment: return_payments id:id:s returnId:return_id:s salePaymentId:sale_payment_id:s"
    " paymentType:payment_type:s amount:amount:d createdAt:created_at:t",
    "Role: roles id:id:s branchId:branch_id:s key:key:s name:name:s isSystem:is_system:o"
    " fullAccess:full_access:o createdAt:created_at:t updatedAt:updated_at:t",
    "RolePermission: role_permissions id:id:s roleId:role_id:s permissionKey:permission_key:s"
    " isAllowed:is_allowed:o",
    "Sale: sales id:id:s branchId:branch_id:s shiftId:shift_id:s posSessionId:pos_session_id:s"
    " cashboxId:cashbox_id:s userId:user_id:s clientId:client_id:s sellerId:seller_id:s"
    " offlineId:offline_id:s isOffline:is_offline:o soldAt:sold_at:t deviceName:device_name:s"
    " receiptNo:receipt_no:s status:status:s totalGross:total_gross:d"
    " totalDiscount:total_discount:d totalNet:total_net:d cashGiven:cash_given:d"
    " loyaltyDiscount:loyalty_discount:d discountPercent:discount_percent:d"
    " priceMode:price_mode:s hasPriceChange:has_price_change:o"
    " hasDiscountChange:has_discount_change:o closedWithoutTerminal:closed_without_terminal:o"
    " isFiscalized:is_fiscalized:o fiscalSkipped:fiscal_skipped:o"
    " webkassaCheckNo:webkassa_check_no:s webkassaDateTime:webkassa_datetime:s"
    " webkassaRegNumber:webkassa_reg_number:s webkassaTicketUrl:webkassa_ticket_url:s"
    " webkassaOffline:webkassa_offline:o ofdTicketId:ofd_ticket_id:s"
    " isReceiptPrinted:is_receipt_printed:o isCopyPrinted:is_copy_printed:o"
    " compensationReturnId:compensation_return_id:s compensationOf:compensation_of:s"
    " splitGroupId:split_group_id:s stockDeducted:stock_deducted:o layawayAt:layaway_at:t"
    " layawayCancelledAt:layaway_cancelled_at:t layawayDueDate:layaway_due_date:t"
    " debtAt:debt_at:t debtWriteOffAt:debt_write_off_at:t debtDueDate:debt_due_date:t"
    " comment:comment:s editedAt:edited_at:t editedByName:edited_by_name:s createdAt:created_at:t"
    " completedAt:completed_at:t syncedAt:synced_at:t",
    "SaleAssembly: sale_assembly saleId:sale_id:s branchId:branch_id:s status:status:s"
    " bags:bags:j startedAt:started_at:t finishedAt:finished_at:t userName:user_name:s"
    " acceptedAt:accepted_at:t hold:hold:o",
    "SaleCrew: sale_crew id:id:s saleId:sale_id:s userId:user_id:s createdAt:created_at:t",
    "SaleItem: sale_items id:id:s saleId:sale_id:s productId:product_id:s qty:qty:i"
    " priceOutBase:price_out_base:d priceOutActual:price_out_actual:d"
    " priceChanged:price_changed:o discountBase:discount_base:d discountActual:discount_actual:d"
    " discountChanged:discount_changed:o total:total:d costIn:cost_in:d status:status:s"
    " mark:mark:s weightGrams:weight_grams:i soldOutOfStock:sold_out_of_stock:o"
    " kitGroupId:kit_group_id:s kitProductId:kit_product_id:s kitName:kit_name:s"
    " kitUnitQty:kit_unit_qty:i createdAt:created_at:t",
    "SalePayment: sale_payments id:id:s saleId:sale_id:s paymentType:payment_type:s"
    " methodCode:method_code:s methodName:method_name:s commissionPercent:commission_percent:d"
    " commissionAmount:commission_amount:d amount:amount:d terminalResponse:terminal_response:j"
    " isFiscalized:is_fiscalized:o source:source:s acceptedByName:accepted_by_name:s"
    " isPrepayment:is_prepayment:o editedAt:edited_at:t editedFrom:edited_from:s"
    " createdAt:created_at:t",
    "Setting: settings id:id:s branchId:branch_id:s key:key:s value:value:j"
    " updatedAt:updated_at:t",
    "Shift: shifts id:id:s branchId:branch_id:s userId:user_id:s cashStart:cash_start:d"
    " cashStartCoins:cash_start_coins:d cashEndSystem:cash_end_system:d"
    " cashEndFact:cash_end_fact:d cashDiff:cash_diff:d status:status:s openedAt:opened_at:t"
    " closedAt:closed_at:t webkassaZReportId:webkassa_z_report_id:s"
    " webkassaShiftNumber:webkassa_shift_number:i",
    "ShiftCrew: shift_crew id:id:s branchId:branch_id:s userId:user_id:s joinedAt:joined_at:t"
    " leftAt:left_at:t joinedSource:joined_source:s leftSource:left_source:s"
    " createdAt:created_at:t",
    "StockArrival: stock_arrivals id:id:s branchId:branch_id:s supplier:supplier:s"
    " supplierId:supplier_id:s invoiceNo:invoice_no:s userId:user_id:s photoUrl:photo_url:s"
    " expenses:expenses:j kind:kind:s paymentMethod:payment_method:s totalCost:total_cost:d"
    " paidAmount:paid_amount:d debtDueDate:debt_due_date:t createdAt:created_at:t",
    "StockArrivalItem: stock_arrival_items id:id:s arrivalId:arrival_id:s productId:product_id:s"
    " qty:qty:i priceIn:price_in:d priceOut:price_out:d landedCost:landed_cost:d"
    " expiresAt:expires_at:t",
    "StockMove: stock_moves seq:seq:b uuid:uuid:s branchId:branch_id:s productId:product_id:s"
    " delta:delta:i reason:reason:s docId:doc_id:s docNo:doc_no:s userId:user_id:s"
    " createdAt:created_at:t",
    "Suggestion: suggestions id:id:s branchId:branch_id:s blockCode:block_code:s"
    " blockTitle:block_title:s element:element:s text:text:s screenshot:screenshot:s"
    " route:route:s appVersion:app_version:s userId:user_id:s userName:user_name:s"
    " userRole:user_role:s status:status:s reply:reply:s releasedIn:released_in:s votes:votes:i"
    " cloudId:cloud_id:s ticket:ticket:s sentAt:sent_at:t createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "SupplierPayment: supplier_payments id:id:s branchId:branch_id:s supplierId:supplier_id:s"
    " arrivalId:arrival_id:s amount:amount:d method:method:s comment:comment:s userId:user_id:s"
    " createdAt:created_at:t",
    "SupplierReturn: supplier_returns id:id:s branchId:branch_id:s supplierId:supplier_id:s"
    " userId:user_id:s number:number:s settle:settle:s total:total:d"
    " exchangeTotal:exchange_total:d toDebt:to_debt:d paid:paid:d owed:owed:d reason:reason:s"
    " comment:comment:s createdAt:created_at:t",
    "SupplierReturnItem: supplier_return_items id:id:s returnId:return_id:s"
    " productId:product_id:s qty:qty:i priceIn:price_in:d exchange:exchange:o"
    " arrivalId:arrival_id:s expiresAt:expires_at:t",
    "Supply: supplies id:id:s branchId:branch_id:s distributorId:distributor_id:s number:number:s"
    " source:source:s mode:mode:s markupPercent:markup_percent:d status:status:s repId:rep_id:s"
    " repName:rep_name:s comment:comment:s totalQty:total_qty:i totalCost:total_cost:d"
    " paymentMethod:payment_method:s paidAmount:paid_amount:d debtDueDate:debt_due_date:t"
    " createdByUserId:created_by_user_id:s reviewedByUserId:reviewed_by_user_id:s"
    " reviewedAt:reviewed_at:t rejectReason:reject_reason:s"
    " platformInvoiceId:platform_invoice_id:s clientRef:client_ref:s createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "SupplyItem: supply_items id:id:s supplyId:supply_id:s productId:product_id:s"
    " externalCode:external_code:s name:name:s barcode:barcode:s qty:qty:i priceIn:price_in:d"
    " priceOut:price_out:d markupPercent:markup_percent:d expiresAt:expires_at:t gtin:gtin:s"
    " ntin:ntin:s nktCategory:nkt_category:j cardData:card_data:j photoUrl:photo_url:s"
    " createdProductId:created_product_id:s",
    "SyncOutbox: sync_outbox id:id:s branchId:branch_id:s tableName:table_name:s"
    " recordId:record_id:s operation:operation:s payload:payload:j syncedAt:synced_at:t"
    " createdAt:created_at:t attempts:attempts:i lastError:last_error:s queueType:queue_type:s"
    " seq:seq:b",
    "TerminalRefund: terminal_refunds id:id:s branchId:branch_id:s saleId:sale_id:s"
    " salePaymentId:sale_payment_id:s returnId:return_id:s paymentType:payment_type:s"
    " amount:amount:d transactionId:transaction_id:s terminalId:terminal_id:s"
    " terminalName:terminal_name:s response:response:j createdAt:created_at:t",
    "Timesheet: timesheets id:id:s branchId:branch_id:s userId:user_id:s date:date:t kind:kind:s"
    " plannedStart:planned_start:s plannedEnd:planned_end:s actualStart:actual_start:t"
    " actualEnd:actual_end:t startSource:start_source:s endSource:end_source:s"
    " breakMin:break_min:i lateMin:late_min:i earlyMin:early_min:i workedMin:worked_min:i"
    " note:note:s editedByUserId:edited_by_user_id:s createdAt:created_at:t"
    " updatedAt:updated_at:t",
    "User: users id:id:s branchId:branch_id:s name:name:s login:login:s phone:phone:s"
    " passwordHash:password_hash:s qrCode:qr_code:s position:position:s photoUrl:photo_url:s"
    " role:role:s salaryType:salary_type:s salaryFixed:salary_fixed:d"
    " salaryPerShift:salary_per_shift:d salaryPercent:salary_percent:d"
    " varadPercent:varad_percent:d varadPerParcel:varad_per_parcel:d"
    " varadPerAssemblyDay:varad_per_assembly_day:d varadAssembler:varad_assembler:o"
    " ndaAcceptedAt:nda_accepted_at:t ndaVersion:nda_version:s isActive:is_active:o"
    " uiPrefs:ui_prefs:j createdAt:created_at:t updatedAt:updated_at:t",
    "UserPermission: user_permissions id:id:s userId:user_id:s permissionKey:permission_key:s"
    " isAllowed:is_allowed:o",
    "WholesaleMark: wholesale_marks refId:ref_id:s branchId:branch_id:s kind:kind:s"
    " inCatalog:in_catalog:o vis:vis:s groupIds:group_ids:j updatedAt:updated_at:t",
    "WholesaleRule: wholesale_rules id:id:s branchId:branch_id:s who:who:s whoId:who_id:s"
    " what:what:s whatId:what_id:s show:show:o price:price:s stock:stock:s level:level:s"
    " amount:amount:d createdAt:created_at:t",
};

}  // namespace catalog
