-- Demo rows: two companies and four products, three of them active.
INSERT INTO basic_company(companyPrefix, name) VALUES (N'6901234', N'Demo Pharma');
INSERT INTO basic_company(companyPrefix, name) VALUES (N'6909876', N'Demo Foods');
GO
-- Items by GTIN, level 1: 2000 short, four batches of 500.
INSERT INTO basic_product(productCode, productName, packageRules, companyId, plantId, estate)
VALUES (N'P-100', N'Tablets 20x', N'[{"GTIN":"06901234567892","Level":1,"Type":0}]', 1, 11, 3);
-- Items and shipping units: the SSCC rule asks by the company prefix.
INSERT INTO basic_product(productCode, productName, packageRules, companyId, plantId, estate)
VALUES (N'P-200', N'Syrup 100ml', N'[{"GTIN":"06901234567908","Level":1,"Type":0,"Threshold":1000},{"Level":2,"Type":1}]', 1, 11, 3);
-- Stock already above the threshold: nothing is requested.
INSERT INTO basic_product(productCode, productName, packageRules, companyId, plantId, estate)
VALUES (N'P-300', N'Rice 5kg', N'[{"GTIN":"06909876543210","Level":1,"Type":0}]', 2, 12, 3);
-- Not active (estate 1): never looked at.
INSERT INTO basic_product(productCode, productName, packageRules, companyId, plantId, estate)
VALUES (N'P-400', N'Discontinued', N'[{"GTIN":"06909876543227","Level":1,"Type":0}]', 2, 12, 1);
GO
INSERT INTO sn_record(dataID, plantId, resCode, typeFlag, amount, freeAmount, SNFile)
VALUES (0, 12, N'06909876543210', 0, 5000, 5000, N'');
GO
